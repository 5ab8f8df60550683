// A bare LiveKit signal connection (protobuf frames over a WebSocket), for the checks that look
// at the protocol itself rather than through an SDK.
import { SignalRequest, SignalResponse } from '@livekit/protocol';
import WebSocket from 'ws';

export class Signal {
  // Resolves once the socket is open; rejects with the HTTP status of a refused upgrade.
  static open(url, headers = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { headers });
      const signal = new Signal(ws);
      ws.once('open', () => resolve(signal));
      ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
      ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.once('close', resolve));
    ws.on('message', (data) => {
      const message = SignalResponse.fromBinary(new Uint8Array(data)).message;
      const waiter = this.waiters.findIndex((w) => w.kind === message.case);
      if (waiter >= 0) this.waiters.splice(waiter, 1)[0].resolve(message.value);
      else this.queue.push(message);
    });
  }

  // The next message of that kind (earlier ones of other kinds are kept); rejects on timeout.
  next(kind, timeoutMs = 5000) {
    const queued = this.queue.findIndex((m) => m.case === kind);
    if (queued >= 0) return Promise.resolve(this.queue.splice(queued, 1)[0].value);
    return new Promise((resolve, reject) => {
      const waiter = { kind, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(new Error(`no ${kind} within ${timeoutMs} ms; got ${this.queue.map((m) => m.case).join(', ') || 'nothing'}`));
        }
      }, timeoutMs);
    });
  }

  // The kind of the first message the server sent.
  async first(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (this.queue.length === 0 && this.waiters.length === 0) {
      if (Date.now() > deadline) throw new Error('no message');
      await new Promise((r) => setTimeout(r, 20));
    }
    return this.queue[0];
  }

  send(kind, value) {
    this.ws.send(new SignalRequest({ message: { case: kind, value } }).toBinary());
  }

  close() {
    this.ws.terminate();
    return this.closed;
  }
}
