// A call through the SFU for the acceptance tests: one vorn-webrtc-sfu process, the bridge
// that serves the web application and passes add_peer to the control socket, a watching
// control connection that collects the notices, and the participants (application pages in
// Chromium or Firefox). Every failure message carries what the browsers saw (their stats) and
// the SFU's log: wrap the assertions of a test in call.check().
import assert from 'node:assert/strict';
import { appClose, appFacts, appJoin, appStats, appWaitState, describeStats, fromSource, openApp } from './app.mjs';
import { Bridge } from './bridge.mjs';
import { launchChromium } from './chromium.mjs';
import { launchFirefox } from './firefox.mjs';
import { ControlClient, SfuProcess } from './sfu.mjs';

export const connectedLine = (room, peer) => JSON.stringify({ event: 'peer_connected', room, peer });
export const leftPattern = (room, peer) =>
  new RegExp(`^\\{"event":"peer_left","room":${JSON.stringify(room)},"peer":${JSON.stringify(peer)},"seconds":(-?[0-9][0-9.e+-]*|null)\\}$`);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Notes a text of several lines on the test `t`, one diagnostic line each (TAP escapes line ends).
export function diagnostic(t, text) {
  for (const line of text.split('\n')) t.diagnostic(line);
}

export class Call {
  // `browsers`: { chromium: Playwright Browser, firefox: Puppeteer Browser } (either may be absent).
  static async start({ browsers, udpIp = '127.0.0.1' }) {
    const call = new Call(browsers);
    call.sfu = new SfuProcess({ udpIp, env: { VORN_SFU_LOG: process.env.VORN_SFU_LOG ?? 'info', VORN_SFU_LOG_STYLE: 'never' } });
    await call.sfu.ready(15000);
    call.bridge = await Bridge.start(call.sfu.socketPath);
    call.watcher = await ControlClient.connect(call.sfu.socketPath);
    return call;
  }

  constructor(browsers) {
    this.browsers = browsers;
    this.participants = new Map();
    this.nextRequestId = 1;
  }

  // Opens an application page in browser `kind` and joins room/peer with it; the page's
  // connection must reach "connected". `name` is the page's own name for the connection.
  // `ownBrowser` starts a browser for this participant alone, which leave() can then end
  // silently.
  async join(name, { kind = 'chromium', room = 'r1', peer = name, ownBrowser = false, ...options } = {}) {
    let own = null;
    let browser = this.browsers[kind];
    if (ownBrowser) {
      own = kind === 'chromium' ? await launchChromium() : await launchFirefox();
      browser = own.browser;
    }
    assert.ok(browser, `no ${kind} in this test file`);
    const opened = await openApp(kind, browser, this.bridge.url).catch(async (err) => {
      await own?.close();
      throw err;
    });
    const page = opened.page;
    const close = async () => {
      await opened.close();
      await own?.close();
    };
    const participant = { name, kind, room, peer, page, own, close, gone: false };
    this.participants.set(name, participant);
    const result = await appJoin(page, name, { room, peer, ...options });
    await this.check(async () => {
      assert.equal(result.ok, true, `${name} (${kind}) could not join ${room}/${peer}: ${result.error}${result.answer ? `\n--- answer ---\n${result.answer}` : ''}`);
      const state = await appWaitState(page, name, ['connected', 'failed', 'closed'], 15000);
      assert.equal(state, 'connected', `${name}'s connection`);
    });
    participant.source = this.bridge.clientId(room, peer);
    return participant;
  }

  // Joins every name into `room` and waits for each one's peer_connected.
  async joinAll(names, room = 'r1', options = {}) {
    for (const name of names) await this.join(name, { room, ...options });
    for (const name of names) await this.notice(connectedLine(room, name), `peer_connected for ${name}`, 10000);
  }

  participant(name) {
    const p = this.participants.get(name);
    assert.ok(p, `no participant ${name}`);
    return p;
  }

  // The notice line (exact text, or a pattern) on the watching connection, from message index
  // `from` on; fails after `timeoutMs`.
  async notice(line, what, timeoutMs, from = 0) {
    const matches = (l) => (typeof line === 'string' ? l === line : line.test(l));
    const seen = await this.watcher.waitFor(() => this.watcher.raw.slice(from).some(matches), timeoutMs);
    await this.check(async () => assert.ok(seen, `${what}: no such notice within ${timeoutMs} ms`));
    return this.watcher.raw.slice(from).find(matches);
  }

  async request(object, timeoutMs = 10000) {
    const reply = await this.watcher.request({ id: this.nextRequestId++, ...object }, timeoutMs);
    await this.check(async () => assert.ok(reply, `no reply to ${object.cmd}`));
    return reply;
  }

  // The SFU's stats: [[room, [[peer, connected], ...]], ...].
  async rooms() {
    const reply = await this.request({ cmd: 'stats' });
    assert.equal(reply.ok, true);
    return reply.rooms.map((r) => [r.room, r.peers.map((p) => [p.peer, p.connected])]);
  }

  stats(name, intervalMs = 0) {
    const p = this.participant(name);
    return appStats(p.page, p.name, intervalMs);
  }

  // Polls `name`'s stats until `accept(stats)` is true; returns that reading. Fails after
  // `timeoutMs` with `what`. The readings measure rates over `intervalMs`.
  // A page that cannot be read any more fails the same way, with the report.
  async until(name, accept, what, timeoutMs, intervalMs = 250) {
    return this.check(async () => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const stats = await this.stats(name, intervalMs);
        if (accept(stats)) return stats;
        if (Date.now() > deadline) assert.fail(`${name}: ${what} not reached within ${timeoutMs} ms\n${describeStats(stats)}`);
      }
    });
  }

  // Waits until `receiver` decodes the video of `sender` at `minWidth`x`minHeight` or more
  // with frames still growing, and (when `audio`) plays its audio with energy above 0.
  async receives(receiver, sender, { audio = true, minWidth = 320, minHeight = 240, timeoutMs = 10000 } = {}) {
    const source = this.participant(sender).source;
    let frames = -1;
    return this.until(
      receiver,
      (stats) => {
        const [video] = fromSource(stats, source, 'video');
        const [sound] = fromSource(stats, source, 'audio');
        const growing = video && video.framesDecoded > frames && frames > 0;
        if (video) frames = video.framesDecoded;
        const videoOk = growing && video.frameWidth >= minWidth && video.frameHeight >= minHeight;
        return videoOk && (!audio || (sound && sound.totalAudioEnergy > 0));
      },
      `decoded video of ${sender} (source ${source}, at least ${minWidth}x${minHeight}, frames growing)${audio ? ' and its audio energy above 0' : ''}`,
      timeoutMs,
    );
  }

  // Closes the participant's connection with the page's own close() (DTLS close_notify and
  // all), or when `silently`, kills its browser (it must have joined with `ownBrowser`): its
  // connection vanishes without a word to the SFU, as when a machine or its network dies.
  async leave(name, { silently = false } = {}) {
    const p = this.participant(name);
    if (silently) {
      assert.ok(p.own, `${name} shares its browser: it cannot vanish alone`);
      p.own.kill();
    } else {
      await appClose(p.page, p.name);
    }
    p.gone = true;
  }

  // Runs the media assertions `body` (what the browsers decode: `what`) as check does.
  async media(t, what, body) {
    return this.check(body);
  }

  // Runs `body`; when it throws, its message is extended with what every browser and the SFU
  // saw, then thrown on.
  async check(body) {
    try {
      return await body();
    } catch (err) {
      if (!err.vornReported) {
        err.vornReported = true;
        err.message += `\n${await this.report()}`;
      }
      throw err;
    }
  }

  async report() {
    const parts = [];
    for (const p of this.participants.values()) {
      if (p.gone) {
        parts.push(`--- ${p.name} (${p.kind}, ${p.room}/${p.peer}, source ${p.source}): gone`);
        continue;
      }
      try {
        const [stats, facts] = await Promise.all([appStats(p.page, p.name, 0), appFacts(p.page, p.name)]);
        parts.push(
          `--- ${p.name} (${p.kind}, ${p.room}/${p.peer}, source ${p.source}): signalling ${facts.signalingState}, channel ${facts.channel}, ` +
            `offers answered ${facts.offersAnswered}, own offers ${facts.offersSent}/${facts.answersApplied} answered\n` +
            `${describeStats(stats)}\n  local description: ${facts.local.join(' | ')}\n  remote description: ${facts.remote.join(' | ')}\n` +
            `  page log: ${facts.log.slice(-30).join(' | ')}`,
        );
      } catch (err) {
        parts.push(`--- ${p.name} (${p.kind}): stats unavailable: ${err.message.split('\n')[0]}`);
      }
    }
    const log = this.sfu.stderr.split('\n');
    return [
      '==== what the browsers saw',
      ...parts,
      '==== bridge',
      ...this.bridge.transcript,
      '==== notices and replies on the watching control connection',
      ...this.watcher.raw.map((l) => (l.length > 300 ? `${l.slice(0, 300)}…` : l)),
      `==== sfu log (last 80 of ${log.length} lines)`,
      ...log.slice(-80),
    ].join('\n');
  }

  async stop() {
    for (const p of this.participants.values()) await p.close();
    this.watcher?.close();
    await this.bridge?.close();
    await this.sfu?.stop();
  }
}
