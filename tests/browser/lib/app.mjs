// Node's side of the web application page (tests/browser/app): opening it in Chromium
// (Playwright) or Firefox (Puppeteer), and the calls into window.vornApp. Both drivers'
// page.evaluate take one argument after the function, so every call passes one object.

// Opens the application in a page of its own: a fresh browser context in Chromium (so pages
// never share a renderer and one can crash alone), a new tab in Firefox.
export async function openApp(kind, browser, url) {
  if (kind === 'chromium') {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    return { page, close: () => context.close().catch(() => {}) };
  }
  const page = await browser.newPage();
  await page.goto(url);
  return { page, close: () => page.close().catch(() => {}) };
}

export function appJoin(page, name, options) {
  return page.evaluate(({ name, options }) => window.vornApp.join(name, options), { name, options });
}

export function appWaitState(page, name, states, timeoutMs) {
  return page.evaluate(({ name, states, timeoutMs }) => window.vornApp.waitState(name, states, timeoutMs), { name, states, timeoutMs });
}

export function appStats(page, name, intervalMs = 0) {
  return page.evaluate(({ name, intervalMs }) => window.vornApp.stats(name, intervalMs), { name, intervalMs });
}

export function appFacts(page, name) {
  return page.evaluate(({ name }) => window.vornApp.facts(name), { name });
}

export function appClose(page, name) {
  return page.evaluate(({ name }) => window.vornApp.close(name), { name });
}

export function appAddMedia(page, name, options) {
  return page.evaluate(({ name, options }) => window.vornApp.addMedia(name, options), { name, options });
}

export function appDirectCall(page, caller, callee, options = {}) {
  return page.evaluate(({ caller, callee, options }) => window.vornApp.directCall(caller, callee, options), { caller, callee, options });
}

// The inbound streams of `kind` from `source` (a media stream id) in a stats reading.
export function fromSource(stats, source, kind) {
  return stats.inbound.filter((s) => s.source === source && s.kind === kind);
}

// A short text of a stats reading for failure messages: one line per RTP stream.
export function describeStats(stats) {
  const lines = [`connection ${stats.connectionState}, transport ${JSON.stringify(stats.transport)}`];
  for (const s of stats.inbound) {
    lines.push(
      `  in  ${s.kind} from ${s.source} mid ${s.mid} ${s.codec}: packets ${s.packetsReceived} lost ${s.packetsLost} nack ${s.nackCount}` +
        `${s.retransmittedPacketsReceived != null ? ` rtx ${s.retransmittedPacketsReceived}` : ''} pli ${s.pliCount}` +
        (s.kind === 'video'
          ? ` frames ${s.framesDecoded} (key ${s.keyFramesDecoded}) ${s.frameWidth}x${s.frameHeight} fps ${s.framesPerSecond} freezes ${s.freezeCount}`
          : ` energy ${s.totalAudioEnergy}`) +
        (s.bitrate != null ? ` ${Math.round(s.bitrate / 1000)} kbit/s` : ''),
    );
  }
  for (const s of stats.outbound) {
    lines.push(
      `  out ${s.kind} mid ${s.mid}${s.rid ? ` rid ${s.rid}` : ''} ${s.codec}: packets ${s.packetsSent} rtx ${s.retransmittedPacketsSent} nack ${s.nackCount} pli ${s.pliCount}` +
        (s.kind === 'video' ? ` frames ${s.framesEncoded} (key ${s.keyFramesEncoded}) ${s.frameWidth}x${s.frameHeight}` : '') +
        (s.bitrate != null ? ` ${Math.round(s.bitrate / 1000)} kbit/s` : ''),
    );
  }
  return lines.join('\n');
}
