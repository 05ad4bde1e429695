// The whole program against real Chromium peers: vorn-webrtc-sfu runs with its control socket in
// a temporary directory and its media socket on 127.0.0.1; two control connections watch it.
// Alice and then Bob join room r1 through add_peer with their browsers' offers; each connection
// must be announced with peer_connected on both control connections, show up in stats, and end
// with peer_left once the page closes it. A second add_peer for a connected peer replaces it,
// remove_peer ends one, and a browser whose renderer dies without a goodbye is reaped too.
// Shutdown answers, exits 0 and removes the socket file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromiumForSuite } from './lib/chromium.mjs';
import { applyRemote } from './lib/peer.mjs';
import { closePeer, crashPage, createChatOffer, isolatedPage, pageFacts, waitConnectionState } from './lib/live.mjs';
import { ControlClient, SfuProcess } from './lib/sfu.mjs';

const browser = chromiumForSuite();
const { skip } = browser;

const connectedLine = (room, peer) => JSON.stringify({ event: 'peer_connected', room, peer });
const leftLine = (room, peer) =>
  new RegExp(`^\\{"event":"peer_left","room":${JSON.stringify(room)},"peer":${JSON.stringify(peer)},"seconds":(-?[0-9][0-9.e+-]*|null)\\}$`);

describe('vorn-webrtc-sfu with Chromium peers', { skip }, () => {
  let sfu;
  let commands; // sends the commands
  let watcher;  // only listens, and asks for stats
  let nextId = 1;
  // Request ids are unique on each connection; 9 is kept for the shutdown.
  const id = () => (nextId === 9 ? ((nextId += 2), 10) : nextId++);

  function context() {
    const tail = sfu.stderr.split('\n').slice(-40).join('\n');
    return `\ncommand connection got:\n${commands?.raw.join('\n')}\nwatcher got:\n${watcher?.raw.join('\n')}\nsfu stderr (tail):\n${tail}`;
  }

  // add_peer with the page's offer, the answer set in the page, then connected on the page.
  async function join(room, peer, page = browser.chrome.page, key = peer) {
    const offer = await createChatOffer(page, key, { label: 'chat', answerOffers: true });
    const reply = await commands.request({ id: id(), cmd: 'add_peer', room, peer, offer }, 30000);
    assert.ok(reply, `no reply to add_peer ${room}/${peer}${context()}`);
    assert.equal(reply.ok, true, `add_peer ${room}/${peer} refused: ${reply.error}${context()}`);
    assert.equal(typeof reply.answer, 'string');
    const refused = await applyRemote(page, key, 'answer', reply.answer);
    assert.equal(refused, null, `Chromium refused the answer for ${peer}: ${refused}\n--- answer ---\n${reply.answer}`);
    const state = await waitConnectionState(page, key, ['connected', 'failed', 'closed'], 10000).catch((err) =>
      assert.fail(`${err.message}${context()}`),
    );
    assert.equal(state, 'connected', `${peer}'s page connection${context()}`);
  }

  async function expectNotice(line, what, timeoutMs) {
    for (const [name, client] of [['command connection', commands], ['watcher', watcher]]) {
      const seen = await client.waitFor(() => client.raw.some((l) => (typeof line === 'string' ? l === line : line.test(l))), timeoutMs);
      assert.ok(seen, `${what}: not on the ${name} within ${timeoutMs} ms${context()}`);
    }
    const pick = (client) => client.raw.find((l) => (typeof line === 'string' ? l === line : line.test(l)));
    return [pick(commands), pick(watcher)];
  }

  async function stats(client) {
    const reply = await client.request({ id: id(), cmd: 'stats' }, 10000);
    assert.ok(reply, `no reply to stats${context()}`);
    assert.equal(reply.ok, true);
    return reply.rooms;
  }

  before(async () => {
    sfu = new SfuProcess({ env: { VORN_SFU_LOG: process.env.VORN_SFU_LOG ?? 'info', VORN_SFU_LOG_STYLE: 'never' } });
  });
  after(async () => {
    commands?.close();
    watcher?.close();
    await sfu?.stop();
  });

  test('the program starts, prints its ready line and takes two control connections', async () => {
    const ready = await sfu.ready(15000);
    assert.equal(ready.control, sfu.socketPath);
    assert.match(ready.media, /^127\.0\.0\.1:\d+$/);
    assert.equal(ready.advertised, ready.media);
    commands = await ControlClient.connect(sfu.socketPath);
    watcher = await ControlClient.connect(sfu.socketPath);
    const pong = await commands.request({ id: id(), cmd: 'ping' });
    assert.deepEqual(Object.keys(pong ?? {}), ['id', 'ok'], `ping reply${context()}`);
    assert.equal(pong.ok, true);
    assert.deepEqual(await stats(watcher), []);
  });

  test('alice connects and is announced on both control connections', async () => {
    await join('r1', 'alice');
    await expectNotice(connectedLine('r1', 'alice'), 'peer_connected for alice', 10000);
  });

  test('stats shows alice connected, not muted, with seconds > 0', async () => {
    await new Promise((r) => setTimeout(r, 200));
    const rooms = await stats(watcher);
    assert.equal(rooms.length, 1, JSON.stringify(rooms));
    assert.equal(rooms[0].room, 'r1');
    const alice = rooms[0].peers.find((p) => p.peer === 'alice');
    assert.ok(alice, JSON.stringify(rooms));
    assert.equal(alice.connected, true);
    assert.equal(alice.muted, false);
    assert.equal(typeof alice.seconds, 'number');
    assert.ok(alice.seconds > 0, `seconds ${alice.seconds}`);
  });

  test('bob connects alongside alice and is announced on both connections', async (t) => {
    await join('r1', 'bob');
    await expectNotice(connectedLine('r1', 'bob'), 'peer_connected for bob', 10000);
    const rooms = await stats(commands);
    assert.equal(rooms.length, 1, JSON.stringify(rooms));
    assert.deepEqual(rooms[0].peers.map((p) => [p.peer, p.connected]), [['alice', true], ['bob', true]]);
    // Each notice once per connection.
    for (const client of [commands, watcher]) {
      assert.deepEqual(
        client.notices().map((n) => `${n.event} ${n.peer}`),
        ['peer_connected alice', 'peer_connected bob'],
      );
    }
    // Bob was subscribed to alice's media: the program may offer it over bob's data channel.
    // Media forwarding is not the subject here; report what the page saw.
    await new Promise((r) => setTimeout(r, 500));
    for (const peer of ['alice', 'bob']) {
      const facts = await pageFacts(browser.chrome.page, peer);
      t.diagnostic(`${peer}: ${facts.connectionState}; page log: ${facts.log.join(', ')}; channel messages: ${facts.inbox.length}`);
      assert.equal(facts.connectionState, 'connected', `${peer} after bob joined${context()}`);
    }
  });

  // Every peer is offered the other's audio and video over its data channel and answers.
  test("each peer is offered the other's media over its data channel", async (t) => {
    for (const peer of ['alice', 'bob']) {
      const deadline = Date.now() + 5000;
      let facts = await pageFacts(browser.chrome.page, peer);
      while (!facts.log.some((l) => l === 'answered offer' || l.startsWith('offer refused')) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
        facts = await pageFacts(browser.chrome.page, peer);
      }
      t.diagnostic(`${peer}: page log: ${facts.log.join(', ')}`);
      const offer = facts.inbox.find((m) => m.startsWith('{"type":"offer","sdp":"'));
      assert.ok(offer, `${peer} got no offer on the channel; received: ${JSON.stringify(facts.inbox)}`);
      assert.ok(facts.log.includes('answered offer'), `${peer}'s page did not answer: ${facts.log.join(', ')}`);
      const receiving = await browser.chrome.page.evaluate(
        (peer) => window.vornPeers[peer].getTransceivers().filter((x) => x.currentDirection === 'recvonly').map((x) => x.receiver.track.kind),
        peer,
      );
      assert.deepEqual(receiving.sort(), ['audio', 'video'], `${peer}'s receiving transceivers`);
    }
    await new Promise((r) => setTimeout(r, 500));
    const rooms = await stats(watcher);
    assert.deepEqual(rooms[0].peers.map((p) => [p.peer, p.connected]), [['alice', true], ['bob', true]]);
  });

  test('data-channel messages that are no signalling leave the connection alone', async () => {
    await browser.chrome.page.evaluate(() => {
      const channel = window.vornChannels.alice;
      for (const text of ['hello', '', 'not json {', '{"type":"answer","sdp":"v=0"}', '["offer"]']) channel.send(text);
    });
    await new Promise((r) => setTimeout(r, 500));
    const facts = await pageFacts(browser.chrome.page, 'alice');
    assert.equal(facts.connectionState, 'connected');
    const rooms = await stats(watcher);
    assert.deepEqual(rooms[0].peers.map((p) => [p.peer, p.connected]), [['alice', true], ['bob', true]]);
    assert.equal(commands.notices().length, 2, `notices${context()}`);
  });

  test('mute_peer shows in stats and is undone by muted false', async () => {
    const muted = async () => (await stats(watcher)).flatMap((r) => r.peers).filter((p) => p.peer === 'bob').map((p) => [p.peer, p.muted]);
    assert.deepEqual(await commands.request({ id: id(), cmd: 'mute_peer', room: 'r1', peer: 'bob', muted: true }).then((r) => r?.ok), true);
    assert.deepEqual(await muted(), [['bob', true]]);
    assert.deepEqual(await commands.request({ id: id(), cmd: 'mute_peer', room: 'r1', peer: 'bob', muted: false }).then((r) => r?.ok), true);
    assert.deepEqual(await muted(), [['bob', false]]);
    const unknown = await commands.request({ id: id(), cmd: 'mute_peer', room: 'r1', peer: 'Bob', muted: true });
    assert.deepEqual(unknown && { ok: unknown.ok, error: unknown.error }, { ok: false, error: 'no such peer: r1/Bob' });
  });

  test("closing alice's page connection gives peer_left on both connections", async () => {
    await closePeer(browser.chrome.page, 'alice');
    const [onCommands, onWatcher] = await expectNotice(leftLine('r1', 'alice'), 'peer_left for alice', 15000);
    assert.equal(onCommands, onWatcher);
    const seconds = JSON.parse(onCommands).seconds;
    assert.equal(typeof seconds, 'number', onCommands);
    assert.ok(seconds > 0, onCommands);
    const rooms = await stats(watcher);
    assert.deepEqual(rooms.map((r) => [r.room, r.peers.map((p) => p.peer)]), [['r1', ['bob']]]);
  });

  test("closing bob's page connection gives peer_left for bob", async () => {
    await closePeer(browser.chrome.page, 'bob');
    await expectNotice(leftLine('r1', 'bob'), 'peer_left for bob', 15000);
    assert.deepEqual(await stats(commands), []);
  });

  test('add_peer for a connected peer replaces it: peer_left for the old one, then peer_connected', async () => {
    await join('r3', 'dave', browser.chrome.page, 'dave-first');
    await expectNotice(connectedLine('r3', 'dave'), 'peer_connected for dave', 10000);
    const from = watcher.raw.length;
    await join('r3', 'dave', browser.chrome.page, 'dave-second');
    const second = await watcher.waitFor(
      () => watcher.raw.slice(from).filter((l) => l === connectedLine('r3', 'dave')).length === 1,
      10000,
    );
    assert.ok(second, `no second peer_connected for dave${context()}`);
    const daveNotices = watcher.raw.slice(from).filter((l) => l.includes('"peer":"dave"'));
    assert.equal(daveNotices.length, 2, daveNotices.join('\n'));
    assert.match(daveNotices[0], leftLine('r3', 'dave'));
    assert.equal(daveNotices[1], connectedLine('r3', 'dave'));
    const r3 = (await stats(watcher)).find((r) => r.room === 'r3');
    assert.deepEqual(r3.peers.map((p) => [p.peer, p.connected]), [['dave', true]]);
    await closePeer(browser.chrome.page, 'dave-first');
  });

  test('remove_peer ends a peer with peer_left; afterwards it is no such peer', async (t) => {
    const from = watcher.raw.length;
    const reply = await commands.request({ id: id(), cmd: 'remove_peer', room: 'r3', peer: 'dave' });
    assert.deepEqual(reply && Object.keys(reply), ['id', 'ok']);
    assert.equal(reply.ok, true);
    const left = await watcher.waitFor(() => watcher.raw.slice(from).some((l) => leftLine('r3', 'dave').test(l)), 10000);
    assert.ok(left, `no peer_left for dave after remove_peer${context()}`);
    const again = await commands.request({ id: id(), cmd: 'remove_peer', room: 'r3', peer: 'dave' });
    assert.deepEqual(again && { ok: again.ok, error: again.error }, { ok: false, error: 'no such peer: r3/dave' });
    // The program sends the browser nothing on removal: the page notices by itself later.
    t.diagnostic(`dave's page right after the removal: ${(await pageFacts(browser.chrome.page, 'dave-second')).connectionState}`);
    await closePeer(browser.chrome.page, 'dave-second');
    assert.deepEqual(await stats(watcher), []);
  });

  test('a browser that vanishes without a goodbye is reaped with peer_left', async (t) => {
    const carol = await isolatedPage(browser.chrome.browser, browser.chrome.page.url());
    try {
      await join('r2', 'carol', carol.page);
      await expectNotice(connectedLine('r2', 'carol'), 'peer_connected for carol', 10000);
      const started = Date.now();
      await crashPage(carol.page);
      await expectNotice(leftLine('r2', 'carol'), 'peer_left for carol after its renderer crashed', 20000);
      t.diagnostic(`peer_left ${Date.now() - started} ms after the crash`);
      assert.deepEqual(await stats(watcher), []);
    } finally {
      await carol.close();
    }
  });

  test('shutdown is answered, the program exits 0 and removes its socket file', async () => {
    assert.ok(existsSync(sfu.socketPath), 'socket file before shutdown');
    const reply = await commands.request({ id: 9, cmd: 'shutdown' }, 10000);
    assert.equal(commands.raw.find((l) => l.startsWith('{"id":9,')), '{"id":9,"ok":true}', `shutdown reply${context()}`);
    assert.ok(reply);
    const exit = await sfu.waitExit(10000);
    assert.ok(exit, `still running 10 s after shutdown${context()}`);
    assert.deepEqual(exit, { code: 0, signal: null }, `exit${context()}`);
    assert.equal(existsSync(sfu.socketPath), false, 'socket file after exit');
    assert.match(sfu.stderr, /shutdown command received, stopping SFU loop/);
  });
});
