// One vorn-webrtc-sfu process through many cycles of Chromium pages joining, exchanging media
// and leaving in each of the four ways a peer can go: its page closes the connection, its
// browser is killed (the SFU must find out by itself), a new page of the same room and peer
// replaces it, or remove_peer. Afterwards the process must be back where it was after the
// warm-up cycles (open descriptors, threads, resident memory within 5%), and every
// peer_connected must have been matched by its peer_left. Resident memory climbs over the first
// cycles, as the heap grows to what a cycle's connections hold at once, and levels off by cycle
// 8 to 12 (40 cycles: 13.8 MB after the first, 15.0 MB after the eighth, 15.1 MB from the
// twelfth to the fortieth), so the level is taken after cycle 8. VORN_SOAK_CYCLES gives the
// number of cycles (default 14, about 3 minutes; 0 skips).
// Under AddressSanitizer, whose quarantine keeps freed memory, resident memory is not judged.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Call, connectedLine, leftPattern, sleep } from './lib/call.mjs';
import { chromiumForSuite } from './lib/chromium.mjs';
import { procEntry, resources } from './lib/proc.mjs';

const browser = chromiumForSuite();

const UNDER_ASAN = Boolean(process.env.ASAN_OPTIONS);
// Instrumented, a cycle takes longer and memory is not judged: fewer cycles do.
const CYCLES = Number(process.env.VORN_SOAK_CYCLES ?? (UNDER_ASAN ? 6 : 14));
const skip = browser.skip || (CYCLES > 0 ? false : 'VORN_SOAK_CYCLES is 0');
// After cycle 8, or six cycles before the end when there are fewer than 14 (which then judge
// memory before it has levelled off).
const WARM_CYCLES = Math.max(1, Math.min(8, CYCLES - 6));

describe('one vorn-webrtc-sfu process through cycles of peers joining and leaving', { skip }, () => {
  test(`${CYCLES} cycles: peers leave by closing, vanishing, replacement and remove_peer; resources return, every peer_connected has its peer_left`, async (t) => {
    const call = await Call.start({ browsers: { chromium: browser.chrome.browser } });
    try {
      const sfuProc = procEntry(call.sfu.child.pid);
      // Ends a participant's page (and browser) and forgets it.
      const drop = async (name) => {
        await call.participant(name).close();
        call.participants.delete(name);
      };
      const left = (room, peer, from) => call.notice(leftPattern(room, peer), `peer_left for ${room}/${peer}`, 20000, from);
      let warm;
      const vanished = [];
      // Resources after each cycle (silent leavers of the cycle may still be listed): where
      // resident memory levels off shows in the figures.
      const perCycle = [];
      for (let cycle = 0; cycle < CYCLES; cycle++) {
        const room = `c${cycle}`;
        const names = { closes: `${room}-closes`, vanishes: `${room}-vanishes`, replaced: `${room}-replaced`, removed: `${room}-removed` };
        for (const [way, name] of Object.entries(names)) {
          const peer = way === 'removed' ? 'twin' : way;
          if (way === 'replaced') await call.join(name, { room, peer: 'twin' });
          else await call.join(name, { room, peer, ownBrowser: way === 'vanishes' });
        }
        for (const peer of ['closes', 'vanishes']) await call.notice(connectedLine(room, peer), `peer_connected for ${room}/${peer}`, 10000);
        await call.media(t, 'the pages of each cycle decode each other', async () => {
          await call.receives(names.closes, names.vanishes, { timeoutMs: 15000 });
          await call.receives(names.removed, names.closes, { timeoutMs: 15000 });
        });

        const from = call.watcher.raw.length;
        await call.leave(names.closes);
        await left(room, 'closes', from);
        await call.leave(names.vanishes, { silently: true });
        vanished.push({ room, from });
        assert.equal((await call.request({ cmd: 'remove_peer', room, peer: 'twin' })).ok, true);
        for (const name of Object.values(names)) await drop(name);
        perCycle.push(resources(sfuProc));
        if (cycle + 1 === WARM_CYCLES) {
          for (const v of vanished.splice(0)) await left(v.room, 'vanishes', v.from);
          await sleep(1000);
          warm = resources(sfuProc);
        }
      }
      for (const v of vanished.splice(0)) await left(v.room, 'vanishes', v.from);
      await sleep(1000);
      const end = resources(sfuProc);

      // Notices: per room, every peer_connected has a peer_left of the same peer after it.
      const notices = call.watcher.notices().filter((n) => n.event === 'peer_connected' || n.event === 'peer_left');
      const open = new Map();
      let connected = 0;
      for (const n of notices) {
        const key = `${n.room}/${n.peer}`;
        if (n.event === 'peer_connected') {
          connected++;
          open.set(key, (open.get(key) ?? 0) + 1);
        } else if (open.get(key) > 0) {
          open.set(key, open.get(key) - 1);
        }
      }
      const unmatched = [...open].filter(([, n]) => n > 0).map(([key]) => key);
      const figures = `${CYCLES} cycles, ${connected} peer_connected; after cycle ${WARM_CYCLES}: ${JSON.stringify(warm)}; at the end: ${JSON.stringify(end)}`;
      t.diagnostic(figures);
      t.diagnostic(`rssKb after each cycle: ${perCycle.map((r) => r.rssKb).join(' ')}`);
      await call.check(async () => {
        assert.deepEqual(unmatched, [], `peer_connected without peer_left\n${figures}`);
        assert.deepEqual(await call.rooms(), [], figures);
        for (const key of UNDER_ASAN ? ['fds', 'threads'] : ['fds', 'threads', 'rssKb']) {
          assert.ok(end[key] <= warm[key] * 1.05, `${key}: ${end[key]} at the end against ${warm[key]} after cycle ${WARM_CYCLES}\n${figures}`);
        }
      });
    } finally {
      await call.stop();
    }
  });
});
