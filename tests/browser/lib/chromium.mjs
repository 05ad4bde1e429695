// Launches the machine's own Chromium (never a downloaded one) with exactly the flags the
// browser tests need, and attaches Playwright to it over the DevTools protocol.
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { findExecutable } from './executable.mjs';

// The Chromium binary: $VORN_CHROMIUM when set, else the first chromium on PATH; null if none.
export const findChromium = () => findExecutable('VORN_CHROMIUM', ['chromium', 'chromium-browser']);

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

// Waits for the rest of the group we started to leave after its leader; SIGKILL after 5 s.
async function endProcessGroup(pgid) {
  if (!groupAlive(pgid)) return;
  try {
    process.kill(-pgid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + 5000;
  while (groupAlive(pgid)) {
    if (Date.now() > deadline) {
      try {
        process.kill(-pgid, 'SIGKILL');
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
      return;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function chromiumFlags(userDataDir) {
  const flags = [
    '--headless=new',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--allow-loopback-in-peer-connection',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-quic',
    `--user-data-dir=${userDataDir}`,
  ];
  // Chromium refuses to start as root with its sandbox on; elsewhere keep the sandbox.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  return flags;
}

// Starts Chromium and returns { browser, page, version, kill, close }. The page shows an empty
// file:// document, which is a secure context (getUserMedia works there). close() ends the
// browser and removes its profile directory.
export async function launchChromium({ executable = findChromium(), extraFlags = [] } = {}) {
  if (!executable) throw new Error('chromium not found on PATH and VORN_CHROMIUM not set');
  const userDataDir = mkdtempSync(join(tmpdir(), 'vorn-chromium-'));
  const blank = join(userDataDir, 'blank.html');
  writeFileSync(blank, '<!doctype html><meta charset="utf-8"><title>vorn</title>\n');

  const args = [...chromiumFlags(userDataDir), ...extraFlags, '--remote-debugging-port=0', 'about:blank'];
  // A process group of its own, so that close() can wait for every helper process (renderer,
  // GPU, network, crash handler) that might still write into the profile directory.
  const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stderrTail = '';

  const cleanup = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    if (child.pid) await endProcessGroup(child.pid);
    rmSync(userDataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };

  try {
    const wsEndpoint = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`chromium gave no DevTools endpoint:\n${stderrTail}`)), 30000);
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (chunk) => {
        stderrTail = (stderrTail + chunk).slice(-4000);
        const match = /DevTools listening on (ws:\/\/\S+)/.exec(stderrTail);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      });
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`chromium exited early (${code ?? signal}):\n${stderrTail}`));
      });
    });
    // Keep draining stderr so Chromium never blocks on a full pipe.
    child.stderr.removeAllListeners('data');
    child.stderr.resume();

    const browser = await chromium.connectOverCDP(wsEndpoint);
    const context = browser.contexts()[0] ?? (await browser.newContext());
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(pathToFileURL(blank).href);
    const version = browser.version();
    return {
      browser,
      page,
      version,
      // Ends the whole browser at once, without closing its connections first; close() still
      // has to be called to remove the profile.
      kill() {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
      },
      async close() {
        await browser.close().catch(() => {});
        await cleanup();
      },
    };
  } catch (err) {
    await cleanup();
    throw err;
  }
}

// One Chromium for a test file: launched before its first test and closed after its last.
// `skip` is false, or the reason to skip when no Chromium is installed; `chrome` is set once
// the browser runs.
export function chromiumForSuite({ extraFlags = [] } = {}) {
  const executable = findChromium();
  const suite = {
    skip: executable ? false : 'chromium not installed (not on PATH, VORN_CHROMIUM not set)',
    chrome: undefined,
  };
  before(async () => {
    if (!suite.skip) suite.chrome = await launchChromium({ executable, extraFlags });
  });
  after(async () => {
    await suite.chrome?.close();
  });
  return suite;
}
