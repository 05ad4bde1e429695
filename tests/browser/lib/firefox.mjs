// Launches the machine's own Firefox (Debian's firefox-esr, never a downloaded one) headless and
// drives it with puppeteer-core over WebDriver BiDi.
import { after, before } from 'node:test';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { findExecutable } from './executable.mjs';

// The Firefox binary: $VORN_FIREFOX when set, else the first firefox-esr or firefox on PATH.
export const findFirefox = () => findExecutable('VORN_FIREFOX', ['firefox-esr', 'firefox']);

// Fake camera and microphone without a prompt, real host addresses in candidates (no mDNS
// names), media allowed to play without a gesture, and nothing that phones home.
export const FIREFOX_PREFS = {
  'media.navigator.streams.fake': true,
  'media.navigator.permission.disabled': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'app.update.enabled': false,
  'app.normandy.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
};

// Starts Firefox and returns { browser, page, version, pid, kill, close }. Each page of this browser
// shares its profile; close() ends the browser and removes the profile's home directory.
export async function launchFirefox({ executable = findFirefox() } = {}) {
  if (!executable) throw new Error('firefox-esr not found on PATH and VORN_FIREFOX not set');
  // Firefox writes caches below $HOME: keep them in a directory of this run.
  const home = mkdtempSync(join(tmpdir(), 'vorn-firefox-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: executable,
      headless: true,
      extraPrefsFirefox: FIREFOX_PREFS,
      env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: '1' },
      protocolTimeout: 60000,
      timeout: 60000,
    });
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const [page] = await browser.pages();
  const version = await browser.version();
  return {
    browser,
    page: page ?? (await browser.newPage()),
    version,
    pid: browser.process()?.pid,
    // Ends the whole browser at once, without closing its connections first; close() still has
    // to be called to remove the profile.
    kill() {
      browser.process()?.kill('SIGKILL');
    },
    async close() {
      await browser.close().catch(() => {});
      browser.process()?.kill('SIGKILL');
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// One Firefox for a test file, like chromiumForSuite: `skip` is false or the reason to skip.
export function firefoxForSuite() {
  const executable = findFirefox();
  const suite = {
    skip: executable ? false : 'firefox-esr not installed (not on PATH, VORN_FIREFOX not set)',
    firefox: undefined,
  };
  before(async () => {
    if (!suite.skip) suite.firefox = await launchFirefox({ executable });
  });
  after(async () => {
    await suite.firefox?.close();
  });
  return suite;
}
