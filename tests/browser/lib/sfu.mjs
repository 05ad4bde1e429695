// The whole program for browser tests: starts $VORN_BINARY_DIR/vorn-webrtc-sfu with a control
// socket in a fresh temporary directory, waits for its ready line, and talks to it over
// control connections (one JSON object per line).
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function sfuBinary() {
  const binaryDir = process.env.VORN_BINARY_DIR;
  if (!binaryDir) throw new Error('VORN_BINARY_DIR is not set (the build directory holding vorn-webrtc-sfu)');
  const path = join(binaryDir, 'vorn-webrtc-sfu');
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${path} is missing: build the target vorn-webrtc-sfu in ${binaryDir}`);
  }
  return path;
}

const READY = /vorn-webrtc-sfu ready — control (.+) · media udp (\S+) \(advertising (\S+)\)/;

export class SfuProcess {
  // Starts the program; await ready() before using it, stop() always.
  // `udpIp` is the address of the media socket (127.0.0.1 unless a test needs another).
  constructor({ extraArgs = [], env = {}, udpIp = '127.0.0.1' } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'vorn-sfu-'));
    this.socketPath = join(this.dir, 's.sock');
    this.stderr = '';
    this.child = spawn(sfuBinary(), ['--socket', this.socketPath, '--udp-ip', udpIp, ...extraArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    this.exit = new Promise((resolve) => this.child.once('close', (code, signal) => resolve({ code, signal })));
    // Nothing else would end the program if the test process dies before stop().
    this.killOnExit = () => this.child.kill('SIGKILL');
    process.once('exit', this.killOnExit);
    this.child.once('close', () => process.removeListener('exit', this.killOnExit));
    this.child.once('error', (err) => {
      this.stderr += `spawn error: ${err.message}\n`;
    });
    this.child.stdout.resume();
    this.child.stderr.setEncoding('utf8');
    this.waiters = [];
    this.child.stderr.on('data', (chunk) => {
      // Keep the head (start-up) and a long tail.
      this.stderr = this.stderr.length < 200000 ? this.stderr + chunk : this.stderr.slice(-100000) + chunk;
      for (const w of this.waiters.splice(0)) w();
    });
    this.child.once('close', () => {
      for (const w of this.waiters.splice(0)) w();
    });
  }

  exited() {
    return this.child.exitCode !== null || this.child.signalCode !== null;
  }

  // Waits until stderr matches `pattern`; returns the match or null after `timeoutMs` or exit.
  async waitStderr(pattern, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const match = pattern.exec(this.stderr);
      if (match) return match;
      const left = deadline - Date.now();
      if (left <= 0 || this.exited()) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // { control, media, advertised } from the ready line; throws when it does not come.
  async ready(timeoutMs = 15000) {
    const match = await this.waitStderr(READY, timeoutMs);
    if (!match) throw new Error(`no ready line within ${timeoutMs} ms (exited: ${this.exited()})\nstderr:\n${this.stderr}`);
    return { control: match[1], media: match[2], advertised: match[3] };
  }

  // Waits for the exit; { code, signal } or null after `timeoutMs`.
  async waitExit(timeoutMs) {
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), timeoutMs);
    });
    const result = await Promise.race([this.exit, timeout]);
    clearTimeout(timer);
    return result;
  }

  // Kills the process if it still runs and removes the temporary directory.
  async stop() {
    if (!this.exited()) {
      this.child.kill('SIGKILL');
      await this.waitExit(5000);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// One control connection: requests with replies matched by id, and the notices received.
export class ControlClient {
  static async connect(path, timeoutMs = 5000) {
    const client = new ControlClient();
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`control connection to ${path}: no connect in ${timeoutMs} ms`)), timeoutMs);
      client.socket = createConnection(path, () => {
        clearTimeout(timer);
        resolve();
      });
      client.socket.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
    client.socket.on('error', () => {});
    client.socket.setEncoding('utf8');
    client.socket.on('data', (chunk) => client.onData(chunk));
    client.socket.on('close', () => {
      client.closed = true;
      client.wake();
    });
    return client;
  }

  constructor() {
    this.buffer = '';
    this.messages = [];  // every parsed line, in order
    this.raw = [];       // every line as received
    this.waiters = [];
    this.closed = false;
  }

  onData(chunk) {
    this.buffer += chunk;
    let newline;
    while ((newline = this.buffer.indexOf('\n')) >= 0) {
      const line = this.buffer.slice(0, newline);
      this.buffer = this.buffer.slice(newline + 1);
      this.raw.push(line);
      try {
        this.messages.push(JSON.parse(line));
      } catch {
        this.messages.push({ unparsable: line });
      }
    }
    this.wake();
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  send(object) {
    this.socket.write(`${JSON.stringify(object)}\n`);
  }

  // The first message (from index `from` on) satisfying `predicate`, or null after `timeoutMs`.
  async waitFor(predicate, timeoutMs, from = 0) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.messages.slice(from).find(predicate);
      if (found) return found;
      const left = deadline - Date.now();
      if (left <= 0 || this.closed) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // Sends a request and waits for the reply with its id; null when none came in time.
  async request(object, timeoutMs = 10000) {
    const from = this.messages.length;
    this.send(object);
    return this.waitFor((m) => m.id === object.id && 'ok' in m, timeoutMs, from);
  }

  notices() {
    return this.messages.filter((m) => 'event' in m);
  }

  close() {
    this.socket?.destroy();
  }
}
