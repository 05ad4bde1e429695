// A hostile process on the media port while two Chromium pages are in a call through
// vorn-webrtc-sfu: tools/hostile_flood sends random bytes, forged SRTP and SRTCP, exact copies
// of the peers' own datagrams (under their addresses and from strangers), STUN with a wrong
// MESSAGE-INTEGRITY, DTLS ClientHellos from strangers, forged DTLS application data under the
// peers' addresses and datagrams above 2,000 bytes. The call must not notice: both pages keep
// decoding, the peers stay connected, the SFU logs nothing above DEBUG while it lasts and its
// resident memory stays flat.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { describeStats, fromSource } from './lib/app.mjs';
import { Call, connectedLine, diagnostic, sleep } from './lib/call.mjs';
import { chromiumForSuite } from './lib/chromium.mjs';
import { inTestNamespace } from './lib/netns.mjs';
import { procEntry, resources } from './lib/proc.mjs';
import { toolPath } from './lib/tools.mjs';

const browser = chromiumForSuite();

const FLOOD_MS = 10000;
const PER_KIND_PER_SECOND = 400;
// Growth of the SFU's resident memory across the flood that still counts as flat. Garbage that
// were kept would show as tens of megabytes (the oversized datagrams alone are over 100 MB).
const RSS_BOUND_KB = 4096;

const KINDS = ['random', 'rtp_forged', 'replay_peer', 'replay_other', 'stun_bad_mi', 'dtls_hello', 'dtls_appdata', 'oversized'];

// The floods, each against a call of its own. Forged DTLS application data under a peer's own
// address floods on its own: records that fail their authentication must be dropped, not
// taken for the end of the association.
const FLOODS = [
  { name: 'random bytes, forged and replayed SRTP and SRTCP, bad STUN, strangers\' DTLS ClientHellos, oversized datagrams', kinds: KINDS.filter((k) => k !== 'dtls_appdata') },
  { name: 'forged DTLS application data under the peers\' own addresses', kinds: ['dtls_appdata'] },
];

// Runs tools/hostile_flood with `kinds`; resolves to its figures once it exits.
function flood(host, port, kinds) {
  const child = spawn(toolPath('hostile_flood'), [host, String(port), String(FLOOD_MS), String(PER_KIND_PER_SECOND), kinds.join(',')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const done = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return {
    kill: () => child.kill('SIGKILL'),
    result: done.then(({ code, signal }) => {
      assert.equal(code, 0, `hostile_flood exited with ${code ?? signal}: ${stderr}`);
      return JSON.parse(stdout.trim());
    }),
  };
}

const videoFrames = (stats, source) => fromSource(stats, source, 'video')[0]?.framesDecoded ?? 0;

describe('a hostile process on the media port of a call through vorn-webrtc-sfu', { skip: browser.skip || (!inTestNamespace() && 'not inside the network namespace of tests/browser/run.sh') }, () => {
  for (const { name, kinds } of FLOODS) test(`${name}: the call goes on, nothing is logged above DEBUG, memory stays flat`, async (t) => {
    const call = await Call.start({ browsers: { chromium: browser.chrome.browser } });
    let flooder;
    try {
      const { media } = await call.sfu.ready();
      const [host, port] = media.split(':');
      const sfuProc = procEntry(call.sfu.child.pid);
      const residentKb = () => resources(sfuProc).rssKb;
      for (const name of ['alice', 'bob']) await call.join(name);
      for (const name of ['alice', 'bob']) await call.notice(connectedLine('r1', name), `peer_connected for ${name}`, 10000);
      const pairs = [['alice', 'bob'], ['bob', 'alice']];
      await call.media(t, 'both pages decode each other before the flood', async () => {
        for (const [receiver, sender] of pairs) await call.receives(receiver, sender);
      });
      const frames = async () => {
        const counts = {};
        for (const [receiver, sender] of pairs) counts[receiver] = videoFrames(await call.stats(receiver), call.participant(sender).source);
        return counts;
      };
      // The call's own buffers (jitter, retransmission history) grow for a while: the baseline is
      // read after a quiet span as long as the flood, whose growth is shown beside the flood's.
      const rssStart = residentKb();
      await sleep(FLOOD_MS);
      const rssBefore = residentKb();
      const framesBefore = await frames();

      const logged = [];
      const noteLog = (chunk) => logged.push(...chunk.split('\n').filter(Boolean));
      call.sfu.child.stderr.on('data', noteLog);
      flooder = flood(host, Number(port), kinds);
      const readings = [];
      let rssPeak = rssBefore;
      for (let at = 0; at < FLOOD_MS; at += 2500) {
        await sleep(2500);
        rssPeak = Math.max(rssPeak, residentKb());
        readings.push(await frames());
      }
      const sent = await flooder.result;
      flooder = undefined;
      // Whatever the SFU still had queued has been read by now.
      await sleep(1000);
      call.sfu.child.stderr.off('data', noteLog);
      const rssAfter = residentKb();
      await sleep(2000);
      const framesAfter = await frames();

      const figures =
        `datagrams sent per kind ${JSON.stringify(sent.sent)} (peer datagrams watched ${sent.captured} from ${sent.peers} addresses)\n` +
        `resident memory ${rssStart} kB at the start of a quiet span of ${FLOOD_MS} ms, ${rssBefore} kB before the flood, peak ${rssPeak} kB, ${rssAfter} kB after (bound +${RSS_BOUND_KB} kB)\n` +
        `frames decoded before ${JSON.stringify(framesBefore)}, during ${readings.map((r) => JSON.stringify(r)).join(' ')}, after ${JSON.stringify(framesAfter)}`;
      diagnostic(t, figures);

      await call.check(async () => {
        assert.equal(call.sfu.exited(), false, `the SFU exited\n${figures}`);
        for (const kind of kinds) assert.ok(sent.sent[kind] > 0, `no ${kind} datagram was sent\n${figures}`);
        const loud = logged.filter((line) => /^\[\S+ (ERROR|WARN|INFO)\s/.test(line));
        assert.deepEqual(loud, [], `the SFU logged above DEBUG during the flood\n${figures}`);
        // AddressSanitizer keeps freed memory in quarantine: resident memory says nothing there.
        if (!process.env.ASAN_OPTIONS)
          assert.ok(rssAfter - rssBefore <= RSS_BOUND_KB, `resident memory grew by ${rssAfter - rssBefore} kB\n${figures}`);
        assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);
      });
      await call.media(t, 'both pages decode each other during and after the flood', async () => {
        let previous = framesBefore;
        for (const reading of [...readings, framesAfter]) {
          for (const [receiver] of pairs) {
            assert.ok(reading[receiver] > previous[receiver], `${receiver} stopped decoding: ${previous[receiver]} frames, then ${reading[receiver]}\n${figures}`);
          }
          previous = reading;
        }
        for (const [receiver, sender] of pairs) {
          const stats = await call.receives(receiver, sender);
          t.diagnostic(`${receiver} after the flood: ${describeStats(stats).split('\n').join(' | ')}`);
        }
      });
    } finally {
      flooder?.kill();
      await call.stop();
    }
  });
});
