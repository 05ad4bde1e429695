// Captures real Chromium offers into tests/fixtures/sdp/chromium_*.sdp, byte for byte as the
// browser wrote them (CR LF line ends, candidates included). Run inside a network namespace
// with only loopback so the only candidate is 127.0.0.1:
//   tests/browser/run.sh tests/browser/capture-offers.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './lib/chromium.mjs';
import { createBrowserOffer, closePeers } from './lib/peer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = join(here, '..', 'fixtures', 'sdp');
const kinds = { av_dc: 'chromium_av_dc.sdp', simulcast: 'chromium_simulcast.sdp', h264: 'chromium_h264.sdp' };

const chrome = await launchChromium();
try {
  console.log(`Chromium ${chrome.version}`);
  for (const [kind, file] of Object.entries(kinds)) {
    const sdp = await createBrowserOffer(chrome.page, kind, kind);
    if (!sdp.includes('\r\n') || !sdp.includes('a=candidate:')) throw new Error(`${kind}: unexpected offer:\n${sdp}`);
    writeFileSync(join(outDir, file), sdp);
    console.log(`${file}: ${sdp.length} bytes`);
    await closePeers(chrome.page);
  }
} finally {
  await chrome.close();
}
