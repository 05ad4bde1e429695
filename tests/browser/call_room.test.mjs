// Calls through vorn-webrtc-sfu as the web application makes them (tests/browser/app): pages in
// headless Chromium join rooms through the bridge's add_peer and renegotiate over their data
// channels. Each test starts a program of its own; it checks the connections, notices and
// stats, and what the browsers decode.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { appAddMedia, appDirectCall, appFacts, appStats, describeStats, fromSource, openApp } from './lib/app.mjs';
import { Call, connectedLine, diagnostic, leftPattern, sleep } from './lib/call.mjs';
import { chromiumForSuite } from './lib/chromium.mjs';

const browser = chromiumForSuite();

describe('calls through vorn-webrtc-sfu between Chromium pages', { skip: browser.skip }, () => {
  let call;
  const start = async () => {
    call = await Call.start({ browsers: { chromium: browser.chrome.browser } });
    return call;
  };
  afterEach(async () => {
    await call?.stop();
    call = undefined;
  });

  // Every ordered pair of `names` (receiver, sender) decodes: video growing at 320x240 or more,
  // audio with energy.
  async function everyoneReceives(receivers, senders = receivers) {
    for (const receiver of receivers) {
      for (const sender of senders) if (sender !== receiver) await call.receives(receiver, sender);
    }
  }

  test('two peers: both connected, audio and video both ways, as good as a direct call', async (t) => {
    await start();
    await call.joinAll(['alice', 'bob']);
    assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);

    await call.media(t, 'decoded audio and video both ways, held against a direct call', async () => {
      await everyoneReceives(['alice', 'bob']);
      // The yardstick: the same fake camera sent between two connections of one page.
      const direct = await openApp('chromium', browser.chrome.browser, call.bridge.url);
      try {
        await appDirectCall(direct.page, 'caller', 'callee');
        for (let i = 0; i < 40; i++) {
          const [video] = (await appStats(direct.page, 'callee', 250)).inbound.filter((s) => s.kind === 'video');
          if (video && video.framesDecoded > 0 && video.frameWidth > 0) break;
        }
        // Both measured over the same span, once each call runs.
        const [directStats, sfuStats] = await Promise.all([appStats(direct.page, 'callee', 3000), call.stats('bob', 3000)]);
        const [reference] = directStats.inbound.filter((s) => s.kind === 'video');
        const [through] = fromSource(sfuStats, call.participant('alice').source, 'video');
        const figures = `direct:\n${describeStats(directStats)}\nthrough the SFU (bob):\n${describeStats(sfuStats)}`;
        diagnostic(t, figures);
        assert.ok(reference && through, figures);
        assert.deepEqual([through.frameWidth, through.frameHeight], [reference.frameWidth, reference.frameHeight], figures);
        assert.ok(through.frameRate >= 0.7 * reference.frameRate, `frame rate ${through.frameRate} against ${reference.frameRate}\n${figures}`);
        assert.ok(through.bitrate >= 0.5 * reference.bitrate, `bitrate ${through.bitrate} against ${reference.bitrate}\n${figures}`);
        assert.equal(through.freezeCount, 0, figures);
      } finally {
        await direct.close();
      }
    });
  });

  test('three peers receive each other; a fourth joins late, receives all three and they receive it', async (t) => {
    await start();
    await call.joinAll(['alice', 'bob', 'carol']);
    await call.media(t, 'each of three decodes the other two', () => everyoneReceives(['alice', 'bob', 'carol']));
    await call.joinAll(['dave']);
    assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true], ['carol', true], ['dave', true]]]]);
    await call.media(t, 'the late joiner decodes all three, and they decode it', async () => {
      await everyoneReceives(['dave'], ['alice', 'bob', 'carol']);
      await everyoneReceives(['alice', 'bob', 'carol'], ['dave']);
    });
  });

  test('one peer closes its connection, another vanishes with its browser: peer_left for both, the others go on', async (t) => {
    await start();
    await call.joinAll(['alice', 'bob']);
    await call.joinAll(['carol'], 'r1', { ownBrowser: true });
    await call.joinAll(['dave']);
    await call.media(t, 'all four decode each other before anyone leaves', () => everyoneReceives(['alice', 'dave'], ['bob', 'carol']));

    await call.leave('bob');
    const closed = await call.notice(leftPattern('r1', 'bob'), 'peer_left for bob, whose page closed its connection', 10000);
    assert.ok(JSON.parse(closed).seconds > 0, closed);

    // No goodbye at all: the SFU must find out by itself, within 15 s of the last datagram.
    const killedAt = Date.now();
    await call.leave('carol', { silently: true });
    const vanished = await call.notice(leftPattern('r1', 'carol'), 'peer_left for carol, whose browser was killed', 15000);
    t.diagnostic(`peer_left for carol ${Date.now() - killedAt} ms after her browser was killed`);
    assert.ok(JSON.parse(vanished).seconds > 0, vanished);

    assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['dave', true]]]]);
    await call.media(t, 'the two left decode each other still', () => everyoneReceives(['alice', 'dave']));
  });

  test('mute and unmute: while muted the others decode no new frames from it, afterwards they do', async (t) => {
    await start();
    await call.joinAll(['alice', 'bob']);
    await call.media(t, 'bob decodes alice before the mute', () => call.receives('bob', 'alice'));
    const muted = async () => (await call.request({ cmd: 'stats' })).rooms[0].peers.map((p) => [p.peer, p.muted]);

    assert.equal((await call.request({ cmd: 'mute_peer', room: 'r1', peer: 'alice', muted: true })).ok, true);
    assert.deepEqual(await muted(), [['alice', true], ['bob', false]]);
    await call.media(t, 'no new frames of alice at bob while she is muted', async () => {
      // Frames already on their way when the mute took effect may still be decoded.
      await sleep(500);
      const decoded = async () => fromSource(await call.stats('bob'), call.participant('alice').source, 'video')[0]?.framesDecoded;
      const first = await decoded();
      await sleep(1500);
      const second = await decoded();
      assert.equal(second, first, `bob decoded ${second - first} frames of alice while she was muted\n${describeStats(await call.stats('bob'))}`);
      // Alice's own sending goes on: only the SFU holds her media back.
      const [sent] = (await call.stats('alice', 500)).outbound.filter((s) => s.kind === 'video');
      assert.ok(sent.frameRate > 0, `alice encodes no frames while muted: ${JSON.stringify(sent)}`);
    });

    assert.equal((await call.request({ cmd: 'mute_peer', room: 'r1', peer: 'alice', muted: false })).ok, true);
    assert.deepEqual(await muted(), [['alice', false], ['bob', false]]);
    await call.media(t, 'bob decodes alice again after the unmute', () => call.receives('bob', 'alice'));
    assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);
  });

  test('add_peer again for a connected peer: the old connection leaves, the new one connects and gets media', async (t) => {
    await start();
    await call.joinAll(['alice', 'bob']);
    const from = call.watcher.raw.length;
    await call.join('bob-again', { peer: 'bob' });
    await call.notice(connectedLine('r1', 'bob'), 'peer_connected for the new bob', 10000, from);
    const bobNotices = call.watcher.raw.slice(from).filter((l) => l.includes('"peer":"bob"'));
    assert.equal(bobNotices.length, 2, bobNotices.join('\n'));
    assert.match(bobNotices[0], leftPattern('r1', 'bob'));
    assert.equal(bobNotices[1], connectedLine('r1', 'bob'));
    assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);
    await call.media(t, 'alice and the new bob decode each other', async () => {
      await call.receives('alice', 'bob-again');
      await call.receives('bob-again', 'alice');
    });
  });

  test("a subscriber joining while the publisher's video runs decodes its first frame within 2 s", async (t) => {
    await start();
    await call.joinAll(['alice']);
    // Long enough that alice's encoder has left its first key frames behind.
    await call.until('alice', (s) => s.outbound.some((o) => o.kind === 'video' && o.framesEncoded > 90), 'alice encoding for 3 s', 10000);
    await call.joinAll(['bob']);
    await call.media(t, "bob decodes alice's video within 2 s of connecting", async () => {
      const source = call.participant('alice').source;
      const stats = await call.until('bob', (s) => fromSource(s, source, 'video').some((v) => v.framesDecoded > 0), 'first decoded frame of alice', 2000, 0);
      const [video] = fromSource(stats, source, 'video');
      t.diagnostic(`bob's first frames of alice: ${video.framesDecoded} decoded, ${video.keyFramesDecoded} key, pli ${video.pliCount}`);
    });
  });

  test("a peer adds a second camera mid-call: its own offer on the data channel is answered, the other decodes both", async (t) => {
    await start();
    await call.joinAll(['alice', 'bob']);
    await call.media(t, "bob decodes alice's second camera after her own offer was answered", async () => {
      await call.receives('bob', 'alice');
      const alice = call.participant('alice');
      await appAddMedia(alice.page, 'alice', { video: true });
      const source = alice.source;
      const decoding = (s) => fromSource(s, source, 'video').filter((v) => v.framesDecoded > 0 && v.frameWidth >= 320).length;
      await call.until('bob', (s) => decoding(s) === 2, "both of alice's cameras decoded", 10000);
      const facts = await appFacts(alice.page, 'alice');
      assert.ok(facts.offersSent >= 1 && facts.answersApplied === facts.offersSent, `alice's own offers: ${facts.offersSent} sent, ${facts.answersApplied} answered`);
    });
    assert.deepEqual(await call.rooms(), [['r1', [['alice', true], ['bob', true]]]]);
  });
});
