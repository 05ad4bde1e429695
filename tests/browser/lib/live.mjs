// Helpers for tests in which a browser connection really comes up against our side: a page
// peer with a data channel whose messages are kept, waits on the page's states, and waits on
// the line output of a child process with a transcript for failure messages.

// Creates window.vornPeers[name] with getUserMedia audio+video and a data channel `label`,
// offers, and returns the offer SDP once ICE gathering completed. The channel is kept as
// window.vornChannels[name]; further channels (opened by the page with openChannel, or by the
// remote side) as window.vornChannels[`${name}/${label}`]. Every message received on a channel
// is kept in window.vornInbox under the channel's key: text as it is, binary as
// "bin:<length>:<hash>" (see binaryDigest). `answerOffers` makes the page answer
// {"type":"offer","sdp":...} messages on the channel (renegotiation over the data channel).
export async function createChatOffer(page, name, { label = 'chat', answerOffers = false } = {}) {
  await installChannelKeeper(page);
  return page.evaluate(
    async ({ name, label, answerOffers }) => {
      window.vornPeers ??= {};
      const pc = new RTCPeerConnection();
      window.vornPeers[name] = pc;
      const log = (window.vornLog[name] = []);
      pc.addEventListener('connectionstatechange', () => log.push(`connection ${pc.connectionState}`));
      pc.addEventListener('iceconnectionstatechange', () => log.push(`ice ${pc.iceConnectionState}`));
      pc.addEventListener('datachannel', (event) => {
        log.push(`remote channel ${event.channel.label} ${event.channel.id}`);
        window.vornKeepChannel(`${name}/${event.channel.label}`, event.channel, log);
      });
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      for (const track of stream.getTracks()) pc.addTrack(track, stream);
      const channel = pc.createDataChannel(label);
      window.vornKeepChannel(name, channel, log);
      channel.addEventListener('message', async (event) => {
        if (!answerOffers || typeof event.data !== 'string') return;
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        if (message?.type !== 'offer') return;
        try {
          await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
          await pc.setLocalDescription(await pc.createAnswer());
          channel.send(JSON.stringify({ type: 'answer', sdp: pc.localDescription.sdp }));
          log.push('answered offer');
        } catch (err) {
          log.push(`offer refused: ${err.name}: ${err.message}`);
        }
      });
      const gathered = new Promise((resolve) => {
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') resolve();
        });
      });
      await pc.setLocalDescription(await pc.createOffer());
      if (pc.iceGatheringState !== 'complete') await gathered;
      return pc.localDescription.sdp;
    },
    { name, label, answerOffers },
  );
}

// Page-side keeping of channels and their messages (see createChatOffer).
async function installChannelKeeper(page) {
  await page.evaluate(() => {
    if (window.vornKeepChannel) return;
    window.vornChannels ??= {};
    window.vornInbox ??= {};
    window.vornLog ??= {};
    // FNV-1a over the bytes: enough to tell a whole echo from a damaged one.
    window.vornDigest = (bytes) => {
      let h = 0x811c9dc5;
      for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
      return `bin:${bytes.length}:${h.toString(16)}`;
    };
    window.vornKeepChannel = (key, channel, log) => {
      channel.binaryType = 'arraybuffer';
      window.vornChannels[key] = channel;
      window.vornInbox[key] = [];
      channel.addEventListener('open', () => log.push(`channel ${key} open`));
      channel.addEventListener('close', () => log.push(`channel ${key} close`));
      channel.addEventListener('message', (event) => {
        const data = typeof event.data === 'string' ? event.data : window.vornDigest(new Uint8Array(event.data));
        window.vornInbox[key].push(data);
      });
    };
  });
}

// Opens a further channel `label` on the named connection; its key is `${name}/${label}`.
export async function openChannel(page, name, label) {
  await page.evaluate(
    ({ name, label }) => {
      const channel = window.vornPeers[name].createDataChannel(label);
      window.vornKeepChannel(`${name}/${label}`, channel, window.vornLog[name]);
    },
    { name, label },
  );
  return `${name}/${label}`;
}

// Sends `length` bytes (a fixed pattern) as one binary message on the channel `key` and waits
// for the binary message "echo:" + those bytes. Returns { got: true } or { got: false, inbox }.
export async function sendBinaryAndAwait(page, key, length, timeoutMs = 10000) {
  return page.evaluate(
    async ({ key, length, timeoutMs }) => {
      const payload = new Uint8Array(length);
      for (let i = 0; i < length; i++) payload[i] = (i * 7 + 3) % 251;
      const echoed = new Uint8Array(length + 5);
      echoed.set(new TextEncoder().encode('echo:'));
      echoed.set(payload, 5);
      const expected = window.vornDigest(echoed);
      const inbox = window.vornInbox[key];
      const start = inbox.length;
      window.vornChannels[key].send(payload);
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        if (inbox.slice(start).includes(expected)) return { got: true };
        if (Date.now() >= deadline) return { got: false, expected, inbox: inbox.slice(start).map((m) => m.slice(0, 80)) };
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    { key, length, timeoutMs },
  );
}

// Waits until window.vornPeers[name].connectionState is one of `states`; returns the state
// reached, or throws with the page's state log after `timeoutMs`.
export async function waitConnectionState(page, name, states, timeoutMs = 10000) {
  const result = await page.evaluate(
    async ({ name, states, timeoutMs }) => {
      const pc = window.vornPeers[name];
      const deadline = Date.now() + timeoutMs;
      while (!states.includes(pc.connectionState) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return { state: pc.connectionState, log: window.vornLog?.[name] ?? [] };
    },
    { name, states, timeoutMs },
  );
  if (!states.includes(result.state)) {
    throw new Error(`${name}: connectionState ${result.state} after ${timeoutMs} ms, wanted ${states.join('|')}; ` +
      `page log: ${result.log.join(', ')}`);
  }
  return result.state;
}

// Waits for the channel `name` (a key as in createChatOffer) to be open (bounded); returns its
// readyState, or 'missing' when the page has no such channel (yet).
export async function waitChannelOpen(page, name, timeoutMs = 10000) {
  return page.evaluate(
    async ({ name, timeoutMs }) => {
      const deadline = Date.now() + timeoutMs;
      while (window.vornChannels[name]?.readyState !== 'open' && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return window.vornChannels[name]?.readyState ?? 'missing';
    },
    { name, timeoutMs },
  );
}

// Sends `text` on the channel `name` (a key as in createChatOffer) and waits for a received message equal to `expected`.
// Returns { got: true } or { got: false, inbox } (the messages received meanwhile, shortened).
export async function sendAndAwait(page, name, text, expected, timeoutMs = 10000) {
  return page.evaluate(
    async ({ name, text, expected, timeoutMs }) => {
      const inbox = window.vornInbox[name];
      const start = inbox.length;
      window.vornChannels[name].send(text);
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        if (inbox.slice(start).includes(expected)) return { got: true };
        if (Date.now() >= deadline) {
          return { got: false, inbox: inbox.slice(start).map((m) => (m.length > 80 ? `${m.slice(0, 80)}…(${m.length})` : m)) };
        }
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    { name, text, expected, timeoutMs },
  );
}

export async function pageFacts(page, name) {
  return page.evaluate((name) => {
    const pc = window.vornPeers[name];
    return {
      connectionState: pc.connectionState,
      iceConnectionState: pc.iceConnectionState,
      maxMessageSize: pc.sctp?.maxMessageSize ?? null,
      log: window.vornLog?.[name] ?? [],
      inbox: (window.vornInbox?.[name] ?? []).map((m) => (m.length > 200 ? `${m.slice(0, 200)}…(${m.length})` : m)),
    };
  }, name);
}

export async function closePeer(page, name) {
  await page.evaluate((name) => {
    const pc = window.vornPeers?.[name];
    if (!pc) return;
    for (const sender of pc.getSenders()) sender.track?.stop();
    pc.close();
  }, name);
}

// Reads lines from a Tool (lib/tools.mjs) until one satisfies `predicate`; every line read is
// appended to `transcript`. Returns the line, or null when the output ended or `timeoutMs`
// passed first.
export async function readUntil(tool, predicate, transcript, timeoutMs) {
  const saved = tool.timeoutMs;
  const deadline = Date.now() + timeoutMs;
  try {
    for (;;) {
      const left = deadline - Date.now();
      if (left <= 0) return null;
      tool.timeoutMs = left;
      let line;
      try {
        line = await tool.readLine();
      } catch {
        return null;  // no line in time
      }
      if (line === null) return null;
      transcript.push(line);
      if (predicate(line)) return line;
    }
  } finally {
    tool.timeoutMs = saved;
  }
}

// A short rendering of a transcript for assertion messages (long lines cut).
export function shown(lines) {
  return lines.map((l) => (l.length > 160 ? `${l.slice(0, 160)}…(${l.length})` : l)).join('\n');
}

// A page in a browser context of its own (so it never shares a renderer process with the
// test's main page), showing `url`. Returns { page, close }.
export async function isolatedPage(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  return { page, close: () => context.close().catch(() => {}) };
}

// Ends the page's renderer process at once: its peer connections vanish without any goodbye
// (no DTLS close_notify, no SCTP abort), as when a browser crashes or loses its network.
export async function crashPage(page) {
  const session = await page.context().newCDPSession(page);
  const crashed = new Promise((resolve) => page.once('crash', resolve));
  // The command gets no reply: the renderer that would answer it is gone.
  session.send('Page.crash').catch(() => {});
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(resolve, 5000);
  });
  await Promise.race([crashed, timeout]);
  clearTimeout(timer);
}
