// The web application's server, as small as it can be: it serves the page (tests/browser/app)
// over http://127.0.0.1 (a secure context, so getUserMedia works) and passes the page's
// POST /add_peer {room, peer, offer, record?} to the SFU's control socket, returning the reply as it is.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ControlClient } from './sfu.mjs';

const APP_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'app');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

export class Bridge {
  // Opens a control connection of its own to `socketPath` and listens on 127.0.0.1.
  static async start(socketPath) {
    const bridge = new Bridge();
    bridge.control = await ControlClient.connect(socketPath);
    bridge.server = createServer((request, response) => {
      bridge.serve(request, response).catch((err) => {
        response.writeHead(500, { 'content-type': 'text/plain' });
        response.end(String(err?.stack ?? err));
      });
    });
    await new Promise((resolve) => bridge.server.listen(0, '127.0.0.1', resolve));
    bridge.url = `http://127.0.0.1:${bridge.server.address().port}/`;
    return bridge;
  }

  constructor() {
    this.nextRequestId = 1;
    // Each add_peer the SFU accepted, in order: its index is the client id the SFU gave it,
    // when every add_peer of the process goes through this bridge.
    this.accepted = [];
    this.transcript = [];
  }

  async serve(request, response) {
    if (request.method === 'POST' && request.url === '/add_peer') {
      let body = '';
      for await (const chunk of request) body += chunk;
      const { room, peer, offer, record } = JSON.parse(body);
      const id = this.nextRequestId++;
      const command = { id, cmd: 'add_peer', room, peer, offer, ...(record ? { record } : {}) };
      const reply = await this.control.request(command, 30000);
      this.transcript.push(`add_peer ${room}/${peer} -> ${reply ? (reply.ok ? 'ok' : `error ${reply.error}`) : 'no reply'}`);
      if (reply?.ok) this.accepted.push({ room, peer });
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify(reply ?? { ok: false, error: 'no reply from the control socket within 30 s' }));
      return;
    }
    if (request.method === 'GET') {
      const path = normalize(request.url.split('?')[0]).replace(/^(\.\.[/\\])+/, '');
      const file = join(APP_DIR, path === '/' ? 'index.html' : path);
      const type = TYPES[file.slice(file.lastIndexOf('.'))];
      if (file.startsWith(APP_DIR) && type) {
        const content = await readFile(file).catch(() => null);
        if (content) {
          response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
          response.end(content);
          return;
        }
      }
    }
    response.writeHead(404, { 'content-type': 'text/plain' });
    response.end('not found');
  }

  // The SFU's client id of the latest accepted add_peer of room/peer, as the decimal text that
  // the SFU uses as media stream id of that client's media.
  clientId(room, peer) {
    for (let i = this.accepted.length - 1; i >= 0; i--) {
      if (this.accepted[i].room === room && this.accepted[i].peer === peer) return String(i);
    }
    throw new Error(`no accepted add_peer for ${room}/${peer}`);
  }

  async close() {
    this.control?.close();
    await new Promise((resolve) => (this.server ? this.server.close(resolve) : resolve()));
  }
}
