// Starts the test LiveKit peer (../../server.mjs) as a child process and talks to its control
// interface, for the conformance tests.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const serverPath = path.resolve(here, '..', '..', 'server.mjs');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Peer {
  static async start(args = []) {
    const child = spawn(process.execPath, [serverPath, '--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    const peer = new Peer(child);
    const lines = readline.createInterface({ input: child.stdout });
    const listening = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the LiveKit peer did not start listening')), 20_000);
      child.once('exit', (code) => reject(new Error(`the LiveKit peer exited (${code}) before listening`)));
      lines.on('line', (line) => {
        let event;
        try { event = JSON.parse(line); } catch { return; }
        peer.events.push(event);
        if (event.event === 'listening') {
          clearTimeout(timer);
          resolve(event);
        }
      });
    });
    const { port, controlPort } = await listening;
    peer.url = `ws://127.0.0.1:${port}`;
    peer.httpUrl = `http://127.0.0.1:${port}`;
    peer.control = `http://127.0.0.1:${controlPort}`;
    return peer;
  }

  constructor(child) {
    this.child = child;
    this.events = [];
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }

  // An access token; one signed with another secret is refused by the peer.
  async token(identity, room, secret = null) {
    const wrong = secret ? `&secret=${encodeURIComponent(secret)}` : '';
    const res = await fetch(`${this.control}/_test/token?identity=${encodeURIComponent(identity)}&room=${encodeURIComponent(room)}${wrong}`);
    return res.text();
  }

  // What the peer saw of the newest participant of that identity; null when none.
  async participant(identity, windowMs = 3000) {
    const res = await fetch(`${this.control}/_test/participant?identity=${encodeURIComponent(identity)}&window=${windowMs}`);
    return res.ok ? res.json() : null;
  }

  // Every participant session the peer kept, current and replaced.
  async sessions(identity) {
    const res = await fetch(`${this.control}/_test/state?window=0`);
    const { participants } = await res.json();
    return participants.filter((p) => p.identity === identity);
  }

  async drop(identity, mode) {
    const res = await fetch(`${this.control}/_test/drop?identity=${encodeURIComponent(identity)}&mode=${mode}`, { method: 'POST' });
    return res.ok;
  }

  // Polls participant() until pred holds; the last state seen on timeout.
  async waitFor(identity, pred, timeoutMs, windowMs = 3000) {
    const deadline = Date.now() + timeoutMs;
    let last = null;
    for (;;) {
      last = await this.participant(identity, windowMs);
      if (last && pred(last)) return last;
      if (Date.now() >= deadline) return last;
      await sleep(100);
    }
  }
}
