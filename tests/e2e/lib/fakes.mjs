// Local stand-ins for the program's cloud services, on 127.0.0.1.
import http from 'node:http';
import { until } from './program.mjs';

/**
 * An HTTP service that answers each path from a table and records every
 * request ({method, path, headers, body: Buffer}).
 *   const relay = await FakeService.start();
 *   relay.on('/transcribe', { status: 200, json: { transcript: 'hello' } });
 *   relay.on('/token', (request) => ({ json: {...} }));   // computed replies
 *   relay.on('/transcribe', { reset: true });    // the connection reset, no reply
 *   relay.on('/transcribe', { hangUp: true });   // the connection closed, no reply
 */
export class FakeService {
  static async start() {
    const service = new FakeService();
    await new Promise((resolve) => service.server.listen(0, '127.0.0.1', resolve));
    service.port = service.server.address().port;
    return service;
  }

  constructor() {
    this.routes = new Map();
    this.requests = [];
    this.server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', async () => {
        const url = new URL(request.url, 'http://127.0.0.1');
        const recorded = { method: request.method, path: url.pathname, query: url.searchParams, headers: request.headers, body: Buffer.concat(chunks) };
        this.requests.push(recorded);
        const route = this.routes.get(url.pathname);
        let reply = typeof route === 'function' ? await route(recorded) : route;
        if (!reply) reply = { status: 404, body: 'no such path' };
        if (reply.reset) return request.socket.resetAndDestroy();
        if (reply.hangUp) return request.socket.destroy();
        const headers = { ...(reply.headers ?? {}) };
        let body = reply.body ?? '';
        if (reply.json !== undefined) {
          body = JSON.stringify(reply.json);
          headers['content-type'] = 'application/json';
        }
        response.writeHead(reply.status ?? 200, headers);
        response.end(body);
      });
    });
  }

  url(path = '/') {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  on(path, reply) {
    this.routes.set(path, reply);
  }

  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  /** Waits until `count` requests reached `path`; returns them. */
  waitForRequests(path, count = 1, timeoutMs = 30000) {
    return until(`${count} request(s) to ${path}`, () => {
      const seen = this.requestsTo(path);
      if (seen.length < count) throw new Error(`saw ${seen.length}`);
      return seen;
    }, timeoutMs);
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

/** The parts of a multipart/form-data request: [{name, filename, type, body: Buffer}]. */
export function parseMultipart(request) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/.exec(request.headers['content-type'] ?? '');
  if (!match) throw new Error('not a multipart request');
  const boundary = Buffer.from(`--${match[1] ?? match[2]}`);
  const parts = [];
  let at = request.body.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (request.body.subarray(start, start + 2).toString() === '--') break;
    const next = request.body.indexOf(boundary, start);
    if (next < 0) break;
    const raw = request.body.subarray(start + 2, next - 2);  // past CRLF, before CRLF
    const split = raw.indexOf('\r\n\r\n');
    const head = raw.subarray(0, split).toString();
    const disposition = /content-disposition:[^\r\n]*/i.exec(head)?.[0] ?? '';
    parts.push({
      name: /\bname="([^"]*)"/.exec(disposition)?.[1],
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1],
      type: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1],
      body: raw.subarray(split + 4),
    });
    at = next;
  }
  return parts;
}

/** The format of a PCM WAV file's bytes. */
export function describeWav(bytes) {
  if (bytes.length < 44 || bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE')
    throw new Error('not a WAV file');
  return {
    channels: bytes.readUInt16LE(22),
    sampleRate: bytes.readUInt32LE(24),
    bitsPerSample: bytes.readUInt16LE(34),
    dataBytes: bytes.readUInt32LE(40),
  };
}
