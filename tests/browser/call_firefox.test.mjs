// Firefox (Debian's firefox-esr, driven by puppeteer-core over WebDriver BiDi) as a second real
// client: a Chromium page and a Firefox page in one room through vorn-webrtc-sfu. Firefox
// gathers no candidate on loopback alone, so the namespace of this file gets a veth pair
// (both ends inside it) and the program's media socket listens on its address.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Call, connectedLine, leftPattern } from './lib/call.mjs';
import { chromiumForSuite } from './lib/chromium.mjs';
import { firefoxForSuite } from './lib/firefox.mjs';
import { addVethPair, inTestNamespace } from './lib/netns.mjs';

const chromium = chromiumForSuite();
const firefox = firefoxForSuite();
const skip = chromium.skip || firefox.skip || (!inTestNamespace() && 'not inside the network namespace of tests/browser/run.sh');

describe('a Chromium and a Firefox page in one room', { skip }, () => {
  let udpIp;
  before(() => {
    udpIp = addVethPair();
  });

  test('they connect through vorn-webrtc-sfu and decode each other', async (t) => {
    const call = await Call.start({ browsers: { chromium: chromium.chrome.browser, firefox: firefox.firefox.browser }, udpIp });
    try {
      t.diagnostic(`firefox ${firefox.firefox.version}, chromium ${chromium.chrome.version}`);
      await call.join('chris', { kind: 'chromium' });
      await call.join('fiona', { kind: 'firefox' });
      for (const peer of ['chris', 'fiona']) await call.notice(connectedLine('r1', peer), `peer_connected for ${peer}`, 10000);
      assert.deepEqual(await call.rooms(), [['r1', [['chris', true], ['fiona', true]]]]);

      await call.media(t, 'decoded audio and video between Chromium and Firefox', async () => {
        await call.receives('chris', 'fiona');
        await call.receives('fiona', 'chris');
      });

      // Firefox closes its connection: the SFU notices, and Chromium's connection stays.
      await call.leave('fiona');
      await call.notice(leftPattern('r1', 'fiona'), 'peer_left for fiona', 15000);
      assert.deepEqual(await call.rooms(), [['r1', [['chris', true]]]]);
    } finally {
      await call.stop();
    }
  });
});
