// Runs a test tool from $VORN_BINARY_DIR/tools and talks to it line by line over stdin/stdout.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { join } from 'node:path';

export function toolPath(name) {
  const binaryDir = process.env.VORN_BINARY_DIR;
  if (!binaryDir) throw new Error('VORN_BINARY_DIR is not set (the build directory holding tools/)');
  const path = join(binaryDir, 'tools', name);
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${path} is missing: build the target ${name} in ${binaryDir}`);
  }
  return path;
}

export class Tool {
  // Starts tools/<name> with `args`. Its stderr is kept for error messages.
  constructor(name, args = [], { timeoutMs = 30000 } = {}) {
    this.name = name;
    this.timeoutMs = timeoutMs;
    this.child = spawn(toolPath(name), args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.buffer = '';
    this.stderr = '';
    this.ended = false;
    this.exit = new Promise((resolve) => {
      this.child.once('close', (code, signal) => resolve({ code, signal }));
    });
    this.child.once('error', (err) => {
      this.stderr += `spawn error: ${err.message}\n`;
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.buffer += chunk;
      let newline;
      while ((newline = this.buffer.indexOf('\n')) >= 0) {
        this.lines.push(this.buffer.slice(0, newline).replace(/\r$/, ''));
        this.buffer = this.buffer.slice(newline + 1);
      }
      this.wake();
    });
    this.child.stdout.on('end', () => {
      if (this.buffer) this.lines.push(this.buffer.replace(/\r$/, ''));
      this.buffer = '';
      this.ended = true;
      this.wake();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-8000);
    });
    // A tool that exits early must not turn our later writes into an unhandled error.
    this.child.stdin.on('error', () => {});
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  writeLine(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // Sends an SDP as its lines and the terminating ".".
  writeSdp(sdp) {
    const lines = sdp.split(/\r?\n/);
    if (lines[lines.length - 1] === '') lines.pop();
    this.child.stdin.write(`${lines.join('\r\n')}\r\n.\n`);
  }

  closeInput() {
    this.child.stdin.end();
  }

  // The next stdout line; null at end of output.
  async readLine() {
    const deadline = Date.now() + this.timeoutMs;
    while (this.lines.length === 0) {
      if (this.ended) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name}: no output within ${this.timeoutMs} ms\nstderr:\n${this.stderr}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return this.lines.shift();
  }

  // Reads one SDP block (CR LF line ends) or an "error: ..." line.
  // Returns { sdp } or { error }.
  async readSdp() {
    const first = await this.readLine();
    if (first === null) return { error: `${this.name} ended without output\nstderr:\n${this.stderr}` };
    if (first.startsWith('error: ')) return { error: first };
    const lines = [first];
    for (;;) {
      const line = await this.readLine();
      if (line === null) return { error: `${this.name} ended inside an SDP block:\n${lines.join('\n')}` };
      if (line === '.') break;
      lines.push(line);
    }
    return { sdp: `${lines.join('\r\n')}\r\n` };
  }

  // Waits for the process to end; kills it when it does not end in time.
  async finish() {
    this.closeInput();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), this.timeoutMs);
    const result = await this.exit;
    clearTimeout(timer);
    return result;
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}
