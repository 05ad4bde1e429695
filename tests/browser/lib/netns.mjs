// Changes to the network namespace that run.sh gives each browser test file: a veth pair whose
// two ends both stay inside it (Firefox gathers no host candidate on loopback alone), and an
// nftables table that drops a share of the UDP datagrams. Both refuse to run outside such a
// namespace, so a test started by hand can never touch the machine's own network.
import { execFileSync } from 'node:child_process';

// A documentation range (RFC 5737): nothing on any network answers to it.
export const VETH_ADDRESS = '198.51.100.7';
const VETH_GATEWAY = '198.51.100.1';
const LOSS_TABLE = 'vorn_loss';

function run(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    throw new Error(`${command} ${args.join(' ')} failed: ${err.stderr || err.message}`);
  }
}

function links() {
  return run('ip', ['-o', 'link', 'show'])
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(':')[1].trim().split('@')[0]);
}

// True inside run.sh's namespace: it says so in the environment, and the namespace holds no
// link but loopback and the ones made here.
export function inTestNamespace() {
  if (process.env.VORN_NETNS !== '1') return false;
  return links().every((name) => ['lo', 'v0', 'v1'].includes(name));
}

function requireTestNamespace(what) {
  if (!inTestNamespace()) {
    throw new Error(`${what}: not inside run.sh's network namespace (run the test through tests/browser/run.sh)`);
  }
}

// Adds the veth pair with VETH_ADDRESS and a default route through it, once.
export function addVethPair() {
  requireTestNamespace('veth pair');
  if (links().includes('v0')) return VETH_ADDRESS;
  run('ip', ['link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1']);
  run('ip', ['addr', 'add', `${VETH_ADDRESS}/24`, 'dev', 'v0']);
  run('ip', ['link', 'set', 'v0', 'up']);
  run('ip', ['link', 'set', 'v1', 'up']);
  run('ip', ['route', 'add', 'default', 'via', VETH_GATEWAY, 'dev', 'v0']);
  return VETH_ADDRESS;
}

// Drops `percent` of all UDP datagrams sent inside the namespace, chosen at random. They are
// dropped where they arrive (each datagram passes the input hook once): a drop at the output
// hook would fail the sender's send call, and a sender would learn of its loss. Returns a function that removes the rule again and
// hands back { dropped, passed }: the counters of the rule.
export function dropDatagrams(percent) {
  requireTestNamespace('datagram loss');
  if (!(percent > 0 && percent < 100)) throw new Error(`loss percentage ${percent}`);
  run('nft', ['add', 'table', 'inet', LOSS_TABLE]);
  run('nft', ['add', 'chain', 'inet', LOSS_TABLE, 'in', '{ type filter hook input priority 0 ; policy accept ; }']);
  run('nft', ['add', 'rule', 'inet', LOSS_TABLE, 'in', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '100', '<', String(percent), 'counter', 'drop']);
  run('nft', ['add', 'rule', 'inet', LOSS_TABLE, 'in', 'meta', 'l4proto', 'udp', 'counter', 'accept']);
  return () => {
    const listing = run('nft', ['list', 'table', 'inet', LOSS_TABLE]);
    const counts = [...listing.matchAll(/packets (\d+) bytes \d+ (drop|accept)/g)];
    const dropped = Number(counts.find((m) => m[2] === 'drop')?.[1] ?? 0);
    const passed = Number(counts.find((m) => m[2] === 'accept')?.[1] ?? 0);
    run('nft', ['delete', 'table', 'inet', LOSS_TABLE]);
    return { dropped, passed };
  };
}
