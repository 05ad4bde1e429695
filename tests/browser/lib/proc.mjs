// What /proc says about a process the test started: resident memory, open descriptors,
// threads. run.sh gives the test a PID namespace of its own but leaves /proc as it was, so a
// child's pid as Node knows it is not its name in /proc: the entry is found through its NSpid
// line and the namespace it shares with this process.
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

// The /proc entry of `pid` (a pid in this process's namespace); throws when there is none.
export function procEntry(pid) {
  const ownNamespace = readlinkSync('/proc/self/ns/pid');
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const ids = /^NSpid:\s+(.+)$/m.exec(readFileSync(`/proc/${name}/status`, 'utf8'))?.[1].trim().split(/\s+/);
      if (ids && Number(ids[ids.length - 1]) === pid && readlinkSync(`/proc/${name}/ns/pid`) === ownNamespace) return `/proc/${name}`;
    } catch {
      // The process ended while it was looked at, or is not ours to read.
    }
  }
  throw new Error(`no /proc entry for pid ${pid} of this namespace`);
}

// { fds, threads, rssKb } of the process at `entry` (from procEntry).
export function resources(entry) {
  const rss = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`${entry}/status`, 'utf8'));
  if (!rss) throw new Error(`no VmRSS in ${entry}/status`);
  return { fds: readdirSync(`${entry}/fd`).length, threads: readdirSync(`${entry}/task`).length, rssKb: Number(rss[1]) };
}
