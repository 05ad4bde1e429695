// The engine's transport against a real Chromium: the browser offers audio, video and a data
// channel "chat"; engine_peer answers from its own UDP socket on 127.0.0.1 and runs the one
// connection. ICE and DTLS must come up (Chromium's ClientHello spans two datagrams), the data
// channel must open on both sides, text and binary messages of every size up to the negotiated
// maximum must come back echoed and in order, further channels opened by either side must work
// and close, and closing the page's connection must end the engine's connection. A browser
// whose renderer dies without a goodbye must make the engine's ICE go Disconnected.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromiumForSuite } from './lib/chromium.mjs';
import { applyRemote } from './lib/peer.mjs';
import { Tool } from './lib/tools.mjs';
import {
  closePeer,
  crashPage,
  createChatOffer,
  isolatedPage,
  openChannel,
  pageFacts,
  readUntil,
  sendAndAwait,
  sendBinaryAndAwait,
  shown,
  waitChannelOpen,
  waitConnectionState,
} from './lib/live.mjs';

const browser = chromiumForSuite();
const { skip } = browser;

describe('Chromium against one engine connection on a real socket', { skip }, () => {
  const PEER = 'transport';
  const transcript = [];
  let tool;

  // The first line already read that satisfies `predicate`, else the next such line (bounded).
  async function engineLine(predicate, timeoutMs, what) {
    const seen = transcript.find(predicate);
    if (seen) return seen;
    const line = await readUntil(tool, predicate, transcript, timeoutMs);
    assert.ok(line, `engine_peer: no ${what} within ${timeoutMs} ms; its output:\n${shown(transcript)}\nstderr:\n${tool.stderr}`);
    return line;
  }

  function noEngineError() {
    const error = transcript.find((l) => l.startsWith('error ') || l.startsWith('send-failed '));
    assert.equal(error, undefined, `engine_peer reported a failure; its output:\n${shown(transcript)}`);
  }

  before(async () => {
    tool = new Tool('engine_peer', ['--timeout', '55'], { timeoutMs: 20000 });
  });
  after(async () => {
    if (!tool) return;
    tool.writeLine('quit');
    const timer = setTimeout(() => tool.kill(), 5000);
    await tool.exit;
    clearTimeout(timer);
    tool.kill();
  });

  test('the browser connects: ICE and DTLS up on both sides', async () => {
    const portLine = await tool.readLine();
    assert.match(portLine ?? '', /^port \d+$/, `engine_peer's first line\nstderr:\n${tool.stderr}`);
    const port = Number(portLine.split(' ')[1]);

    const offerSdp = await createChatOffer(browser.chrome.page, PEER, { label: 'chat' });
    tool.writeSdp(offerSdp);
    const reply = await tool.readSdp();
    assert.equal(reply.error, undefined, `engine_peer gave no answer: ${reply.error}`);
    assert.ok(reply.sdp.includes(` 127.0.0.1 ${port} typ host`), `the answer's candidate is not 127.0.0.1:${port}:\n${reply.sdp}`);
    const refused = await applyRemote(browser.chrome.page, PEER, 'answer', reply.sdp);
    assert.equal(refused, null, `Chromium refused the answer: ${refused}\n--- answer ---\n${reply.sdp}`);

    const state = await waitConnectionState(browser.chrome.page, PEER, ['connected', 'failed', 'closed'], 10000).catch(
      (err) => assert.fail(`${err.message}\nengine_peer output:\n${shown(transcript)}`),
    );
    assert.equal(state, 'connected', `page connection state; engine_peer output:\n${shown(transcript)}`);
    await engineLine((l) => l === 'event ConnectionEstablished', 5000, 'ConnectionEstablished');
    await engineLine((l) => l === 'event IceStateChanged Connected', 5000, 'IceStateChanged Connected');
    noEngineError();
  });

  test('the data channel "chat" opens on both sides', async () => {
    const opened = await engineLine((l) => l.startsWith('event ChannelOpened '), 10000, 'ChannelOpened');
    assert.match(opened, /^event ChannelOpened \d+ chat$/);
    assert.equal(await waitChannelOpen(browser.chrome.page, PEER, 10000), 'open', 'page channel readyState');
    noEngineError();
  });

  test('text messages come back as "echo:" and the message', async () => {
    for (const text of ['hello', 'héllo wörld ✓', '{"type":"note","n":1}']) {
      const result = await sendAndAwait(browser.chrome.page, PEER, text, `echo:${text}`, 10000);
      assert.ok(result.got, `no echo of ${JSON.stringify(text)}; page received: ${JSON.stringify(result.inbox)}\n` +
        `engine_peer output:\n${shown(transcript)}`);
    }
    noEngineError();
  });

  test('an empty message comes back as "echo:"', async () => {
    const result = await sendAndAwait(browser.chrome.page, PEER, '', 'echo:', 10000);
    // Read what the engine saw, for the failure message.
    await readUntil(tool, (l) => l.startsWith('event ChannelMessage ') && l.endsWith(' text '), transcript, 2000);
    assert.ok(result.got, `no echo of the empty message; page received: ${JSON.stringify(result.inbox)}\n` +
      `engine_peer output:\n${shown(transcript)}`);
    noEngineError();
  });

  test('a 60 000 byte message comes back whole', async () => {
    const facts = await pageFacts(browser.chrome.page, PEER);
    const size = 60000;
    assert.ok((facts.maxMessageSize ?? 65536) >= size + 5, `the page's maxMessageSize ${facts.maxMessageSize} is too small`);
    const text = Array.from({ length: size }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    const result = await sendAndAwait(browser.chrome.page, PEER, text, `echo:${text}`, 15000);
    assert.ok(result.got, `no whole echo of ${size} bytes; page received: ${JSON.stringify(result.inbox)}\n` +
      `engine_peer output:\n${shown(transcript)}`);
    noEngineError();
  });

  test('a message near the negotiated maximum comes back whole', async (t) => {
    const facts = await pageFacts(browser.chrome.page, PEER);
    t.diagnostic(`page maxMessageSize ${facts.maxMessageSize}`);
    if (!facts.maxMessageSize || facts.maxMessageSize < 100000) {
      t.skip(`maxMessageSize ${facts.maxMessageSize}: no room for a large message`);
      return;
    }
    const size = Math.min(facts.maxMessageSize, 262144) - 16;
    const text = Array.from({ length: size }, (_, i) => String.fromCharCode(65 + (i % 26))).join('');
    const result = await sendAndAwait(browser.chrome.page, PEER, text, `echo:${text}`, 15000);
    assert.ok(result.got, `no whole echo of ${size} bytes; page received: ${JSON.stringify(result.inbox)}\n` +
      `engine_peer output:\n${shown(transcript)}`);
    noEngineError();
  });

  test('binary messages come back whole', async () => {
    for (const length of [1, 1000, 60000, 0]) {
      const result = await sendBinaryAndAwait(browser.chrome.page, PEER, length, 10000);
      assert.ok(result.got, `no whole echo of ${length} binary bytes (want ${result.expected}); page received: ` +
        `${JSON.stringify(result.inbox)}\nengine_peer output:\n${shown(transcript)}`);
    }
    noEngineError();
  });

  test('a burst of 300 messages all comes back, in order', async () => {
    const result = await browser.chrome.page.evaluate(async (key) => {
      const inbox = window.vornInbox[key];
      const start = inbox.length;
      const channel = window.vornChannels[key];
      for (let i = 0; i < 300; i++) channel.send(`burst ${i} ${'x'.repeat(i * 7 % 900)}`);
      const deadline = Date.now() + 15000;
      const echoes = () => inbox.slice(start).filter((m) => m.startsWith('echo:burst '));
      while (echoes().length < 300 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return echoes().map((m) => Number(m.split(' ')[1]));
    }, PEER);
    assert.equal(result.length, 300, `echoes received: ${result.length}\nengine_peer output tail:\n${shown(transcript.slice(-5))}`);
    assert.deepEqual(result, Array.from({ length: 300 }, (_, i) => i), 'echo order');
    noEngineError();
  });

  test('a second channel opened by the page opens on the engine and echoes', async () => {
    const key = await openChannel(browser.chrome.page, PEER, 'second');
    const opened = await engineLine((l) => /^event ChannelOpened \d+ second$/.test(l), 10000, 'ChannelOpened for "second"');
    assert.equal(await waitChannelOpen(browser.chrome.page, key, 10000), 'open');
    const result = await sendAndAwait(browser.chrome.page, key, 'on the second', 'echo:on the second', 10000);
    assert.ok(result.got, `no echo on the second channel; received: ${JSON.stringify(result.inbox)}`);
    const id = opened.split(' ')[2];
    await engineLine((l) => l === `event ChannelMessage ${id} text on the second`, 5000, `the message on channel ${id}`);
    noEngineError();
  });

  test('a channel opened by the engine reaches the page and carries both ways', async () => {
    tool.writeLine('open from-engine');
    const opened = await engineLine((l) => l.startsWith('opened ') || l.startsWith('send-failed '), 10000, 'reply to open');
    assert.match(opened, /^opened \d+ from-engine$/);
    const id = opened.split(' ')[1];
    const key = `${PEER}/from-engine`;
    assert.equal(await waitChannelOpen(browser.chrome.page, key, 10000), 'open',
      `the page got no open channel "from-engine"; page log: ${(await pageFacts(browser.chrome.page, PEER)).log.join(', ')}`);
    tool.writeLine(`send ${id} hello from the engine`);
    const deadline = Date.now() + 10000;
    let inbox = [];
    while (Date.now() < deadline) {
      inbox = await browser.chrome.page.evaluate((key) => window.vornInbox[key], key);
      if (inbox.includes('hello from the engine')) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(inbox.includes('hello from the engine'), `page received on "from-engine": ${JSON.stringify(inbox)}`);
    const result = await sendAndAwait(browser.chrome.page, key, 'back', 'echo:back', 10000);
    assert.ok(result.got, `no echo on the engine's channel; received: ${JSON.stringify(result.inbox)}`);
    noEngineError();
  });

  test('closing a channel on the page closes it on the engine; the others go on', async () => {
    const opened = transcript.find((l) => /^event ChannelOpened \d+ second$/.test(l));
    assert.ok(opened, 'the second channel was not opened');
    const id = opened.split(' ')[2];
    await browser.chrome.page.evaluate((key) => window.vornChannels[key].close(), `${PEER}/second`);
    await engineLine((l) => l === `event ChannelClosed ${id}`, 10000, `ChannelClosed ${id}`);
    const result = await sendAndAwait(browser.chrome.page, PEER, 'still here', 'echo:still here', 10000);
    assert.ok(result.got, `no echo on the first channel after closing the second; received: ${JSON.stringify(result.inbox)}`);
    noEngineError();
  });

  test("closing the page's connection ends the engine's connection", async (t) => {
    await closePeer(browser.chrome.page, PEER);
    const ended = (l) =>
      l === 'alive false' ||
      /^event IceStateChanged (Disconnected|Failed|Closed)$/.test(l) ||
      l.startsWith('error ');
    const line = await readUntil(tool, ended, transcript, 15000);
    t.diagnostic(`engine_peer after the close: ${line ?? 'nothing within 15 s'}`);
    assert.ok(line, `engine_peer saw no end of the connection within 15 s; its output:\n${shown(transcript)}`);
    assert.ok(!line.startsWith('error '), `the close made the engine fail: ${line}`);
    // Whatever came first, the connection must not be alive afterwards; it may take the
    // ICE consent or disconnect path rather than the close_notify one.
    if (line !== 'alive false') {
      const dead = await readUntil(tool, (l) => l === 'alive false', transcript, 15000);
      t.diagnostic(`then: ${dead ?? 'still alive'}`);
    }
    for (const l of shown(transcript).split('\n')) t.diagnostic(`engine_peer: ${l}`);
  });
});

describe('a browser that vanishes without a goodbye', { skip }, () => {
  test('the engine sees ICE go Disconnected once the browser stops answering', async (t) => {
    const transcript = [];
    const tool = new Tool('engine_peer', ['--timeout', '55'], { timeoutMs: 20000 });
    const other = await isolatedPage(browser.chrome.browser, browser.chrome.page.url());
    try {
      assert.match((await tool.readLine()) ?? '', /^port \d+$/, `engine_peer's first line\nstderr:\n${tool.stderr}`);
      tool.writeSdp(await createChatOffer(other.page, 'vanishing'));
      const reply = await tool.readSdp();
      assert.equal(reply.error, undefined, `engine_peer gave no answer: ${reply.error}`);
      assert.equal(await applyRemote(other.page, 'vanishing', 'answer', reply.sdp), null);
      assert.equal(await waitConnectionState(other.page, 'vanishing', ['connected', 'failed'], 10000), 'connected');
      assert.ok(await readUntil(tool, (l) => l.startsWith('event ChannelOpened '), transcript, 10000),
        `no ChannelOpened; engine_peer output:\n${shown(transcript)}`);

      const started = Date.now();
      await crashPage(other.page);
      const ended = (l) => /^event IceStateChanged (Disconnected|Failed|Closed)$/.test(l) || l === 'alive false' || l.startsWith('error ');
      const line = await readUntil(tool, ended, transcript, 20000);
      t.diagnostic(`${Date.now() - started} ms after the crash: ${line ?? 'nothing'}`);
      assert.ok(line, `engine_peer saw no end within 20 s of the crash; its output:\n${shown(transcript)}`);
      assert.ok(!line.startsWith('error '), line);
    } finally {
      tool.writeLine('quit');
      const timer = setTimeout(() => tool.kill(), 5000);
      await tool.exit;
      clearTimeout(timer);
      await other.close();
    }
  });
});
