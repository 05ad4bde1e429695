// What a call through vorn-webrtc-sfu does with the media of Chromium pages: recording a live
// peer's voice, the video codecs a publisher prefers, simulcast, and datagram loss inside the
// namespace. Each test starts a program of its own.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describeStats, fromSource } from './lib/app.mjs';
import { Call, connectedLine, diagnostic, leftPattern, sleep } from './lib/call.mjs';
import { chromiumForSuite } from './lib/chromium.mjs';
import { dropDatagrams, inTestNamespace } from './lib/netns.mjs';
import { decodedSeconds, opusinfo } from './lib/opus.mjs';

const browser = chromiumForSuite();

describe('media of calls through vorn-webrtc-sfu between Chromium pages', { skip: browser.skip }, () => {
  let call;
  const start = async () => {
    call = await Call.start({ browsers: { chromium: browser.chrome.browser } });
    return call;
  };
  afterEach(async () => {
    await call?.stop();
    call = undefined;
  });

  test("recording a live peer's voice, from add_peer and with record_start / record_stop", async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'vorn-recording-'));
    // The audio a page has sent: what a recording of it can hold. (A page connects well before
    // its first audio packet leaves, so the time since connecting would be no yardstick.)
    const audioSent = async (name) => (await call.stats(name)).outbound.find((o) => o.kind === 'audio')?.packetsSent ?? 0;
    try {
      const alicePath = join(dir, 'alice.opus');
      const bobPath = join(dir, 'bob.opus');
      await start();
      await call.join('alice', { record: alicePath });
      await call.notice(connectedLine('r1', 'alice'), 'peer_connected for alice', 10000);
      await call.joinAll(['bob']);

      assert.equal((await call.request({ cmd: 'record_start', room: 'r1', peer: 'bob', path: bobPath })).ok, true);
      const bobFrom = await audioSent('bob');
      const bobStarted = Date.now();
      // The file has its header pages when the reply comes.
      const head = readFileSync(bobPath);
      assert.equal(head.toString('latin1', 0, 4), 'OggS');
      assert.ok(head.includes('OpusHead') && head.includes('OpusTags'), `${head.length} bytes, no Opus headers`);

      await sleep(4000);
      assert.equal((await call.request({ cmd: 'record_stop', room: 'r1', peer: 'bob' })).ok, true);
      const bobPackets = (await audioSent('bob')) - bobFrom;
      const bobSeconds = (Date.now() - bobStarted) / 1000;
      // Alice's recording ran from her add_peer and ends when she is removed.
      assert.equal((await call.request({ cmd: 'remove_peer', room: 'r1', peer: 'alice' })).ok, true);
      const alicePackets = await audioSent('alice');
      await call.notice(leftPattern('r1', 'alice'), 'peer_left for alice', 10000);

      for (const [who, path, packets, wall] of [['alice', alicePath, alicePackets, null], ['bob', bobPath, bobPackets, bobSeconds]]) {
        assert.ok(existsSync(path), `${who}'s recording ${path} is missing`);
        const info = opusinfo(path);
        await call.check(async () => assert.deepEqual(info.complaints, [], `opusinfo on ${who}'s recording:\n${info.output}`));
        await call.media(t, `${who}'s recording decodes to the audio sent while it ran`, async () => {
          const decoded = decodedSeconds(path, join(dir, `${who}.wav`));
          const packetMs = Number(/Packet duration:.*?([0-9.]+)ms \(avg\)/.exec(info.output)?.[1]);
          assert.ok(packetMs > 0, `no packet duration in opusinfo's output\n${info.output}`);
          const sent = (packets * packetMs) / 1000;
          t.diagnostic(`${who}: ${packets} packets of ${packetMs} ms sent while recording (${sent.toFixed(2)} s${wall ? `, ${wall.toFixed(2)} s by the clock` : ''}), decodes to ${decoded.toFixed(2)} s`);
          assert.ok(Math.abs(decoded - sent) <= 0.1 * sent, `${who}: ${decoded} s decoded from ${sent} s of audio sent while recording\n${info.output}`);
        });
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('codecs: a publisher offering only VP8, VP9 or H.264 sends it and is decoded in it', async (t) => {
    await start();
    const codecs = ['VP8', 'VP9', 'H264'];
    for (const codec of codecs) {
      const room = `codec-${codec}`;
      await call.join(`${codec}-sender`, { room, codecs: [`video/${codec}`] });
      await call.join(`${codec}-receiver`, { room, video: false });
      for (const name of ['sender', 'receiver']) await call.notice(connectedLine(room, `${codec}-${name}`), `peer_connected for ${codec}-${name}`, 10000);
    }
    // The SFU's answer took the codec: the sender encodes in it.
    for (const codec of codecs) {
      const sent = await call.until(`${codec}-sender`, (s) => s.outbound.some((o) => o.kind === 'video' && o.codec), `${codec}-sender's video codec`, 10000);
      const [outbound] = sent.outbound.filter((o) => o.kind === 'video');
      await call.check(async () => assert.equal(outbound.codec, `video/${codec}`, `${codec}-sender sends ${outbound.codec}\n${describeStats(sent)}`));
    }
    await call.media(t, 'each receiver decodes its sender in that codec', async () => {
      for (const codec of codecs) {
        const stats = await call.receives(`${codec}-receiver`, `${codec}-sender`);
        const [video] = fromSource(stats, call.participant(`${codec}-sender`).source, 'video');
        assert.equal(video.codec, `video/${codec}`, describeStats(stats));
      }
    });
  });

  test('simulcast: of three layers only "h" reaches the subscriber, which decodes it', async (t) => {
    await start();
    const layers = [
      { rid: 'l', scaleResolutionDownBy: 4 },
      { rid: 'h', scaleResolutionDownBy: 2 },
      { rid: 'f', scaleResolutionDownBy: 1 },
    ];
    await call.join('alice', { simulcast: layers });
    await call.joinAll(['bob'], 'r1', { video: false });
    await call.notice(connectedLine('r1', 'alice'), 'peer_connected for alice', 10000);
    // The SFU's answer took all three layers: alice has a stream for each rid.
    const rids = (s) => s.outbound.filter((o) => o.kind === 'video').map((o) => o.rid).sort();
    await call.until('alice', (s) => rids(s).length === 3, 'a video stream for each of the three rids', 10000);
    assert.deepEqual(rids(await call.stats('alice')), ['f', 'h', 'l']);

    await call.media(t, 'bob decodes one video stream of alice, at the size of layer "h"', async () => {
      // Which layers alice encodes is up to her bandwidth estimate; "h" must be one of them.
      await call.until('alice', (s) => s.outbound.some((o) => o.rid === 'h' && o.framesEncoded > 0 && o.frameWidth > 0), 'layer "h" encoded', 10000);
      const stats = await call.receives('bob', 'alice', { minWidth: 1, minHeight: 1 });
      assert.equal(fromSource(stats, call.participant('alice').source, 'video').length, 1, describeStats(stats));
      // Alice's encoder may change a layer's size at any time: compare readings taken together.
      const [now, sending] = await Promise.all([call.stats('bob'), call.stats('alice')]);
      const [video] = fromSource(now, call.participant('alice').source, 'video');
      const sizes = Object.fromEntries(sending.outbound.filter((o) => o.kind === 'video').map((o) => [o.rid, `${o.frameWidth}x${o.frameHeight}`]));
      t.diagnostic(`layers sent ${JSON.stringify(sizes)}; bob decodes ${video.frameWidth}x${video.frameHeight}`);
      assert.equal(`${video.frameWidth}x${video.frameHeight}`, sizes.h, `bob decodes a layer other than "h"\n${describeStats(now)}\n${describeStats(sending)}`);
    });
  });

  test('5% of datagrams lost inside the namespace: the call connects and video keeps decoding (NACK, RTX)', { skip: !inTestNamespace() && 'not inside the network namespace of tests/browser/run.sh' }, async (t) => {
    await start();
    const lossEnds = dropDatagrams(5);
    let counts;
    try {
      await call.joinAll(['alice', 'bob']);
      assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);
      await call.media(t, 'bob decodes alice through the loss, with NACKs answered by retransmissions', async () => {
        await call.receives('bob', 'alice');
        const source = call.participant('alice').source;
        const stats = await call.until('bob', (s) => fromSource(s, source, 'video').some((v) => v.nackCount > 0), 'a NACK sent for alice', 10000);
        const [before] = fromSource(stats, source, 'video');
        await sleep(3000);
        const later = await call.stats('bob', 500);
        const [video] = fromSource(later, source, 'video');
        assert.ok(video.framesDecoded > before.framesDecoded && video.frameRate > 0, `bob stopped decoding alice\n${describeStats(later)}`);
        // Both legs are repaired: the SFU resends to bob what bob asks for, and asks alice.
        if (video.retransmittedPacketsReceived !== null) {
          assert.ok(video.retransmittedPacketsReceived > 0, `bob received no retransmission\n${describeStats(later)}`);
        }
        const sent = await call.stats('alice');
        const [outbound] = sent.outbound.filter((o) => o.kind === 'video');
        assert.ok(outbound.nackCount > 0 && outbound.retransmittedPacketsSent > 0, `alice was asked for nothing again\n${describeStats(sent)}`);
        diagnostic(t, `bob: ${describeStats(later)}\nalice: ${describeStats(sent)}`);
      });
      // The connections stay up through the loss.
      await sleep(1000);
      assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);
    } finally {
      counts = lossEnds();
    }
    t.diagnostic(`datagrams dropped ${counts.dropped}, passed ${counts.passed}`);
    assert.ok(counts.dropped > 0, JSON.stringify(counts));
  });
});
