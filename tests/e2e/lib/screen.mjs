// Screen-sharing support: windows of one colour, RandR monitors, the LiveKit test peer running in
// the run's namespace, and JPEG thumbnails read back through ImageMagick.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { paintWindowPath } from './standin.mjs';
import { waitFor } from './wait.mjs';

const PEER_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../peers/livekit-sfu');

// A window of one colour (0xRRGGBB) made by standin/paint-window in session `s`, managed by the
// window manager unless `override`. Commands resolve once the server has them.
export class PaintWindow {
  static async open(s, { title, colour, geometry, override = false, stamp = false }) {
    const args = ['--colour', colour.toString(16).padStart(6, '0'), '--geometry', geometry];
    if (title !== undefined) args.push('--title', title);
    if (override) args.push('--override');
    if (stamp) args.push('--stamp');
    const proc = s.spawn(`paint-${title ?? 'untitled'}`, paintWindowPath(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const line = await proc.waitForLine(/^window \d+$/, { stream: 'stdout', timeout: 20_000 });
    return new PaintWindow(proc, line.split(' ')[1]);
  }

  constructor(proc, id) {
    this.proc = proc;
    this.id = id; // decimal, as _NET_CLIENT_LIST and the capturer name it
  }

  async send(command) {
    const since = this.proc.lines.length;
    this.proc.child.stdin.write(`${command}\n`);
    await this.proc.lines.next((l) => l.stream === 'stdout' && l.text === 'ok', { since, timeout: 10_000, what: `paint-window to do ${command}` });
  }

  // Destroys the window, as a program closing it does.
  async close() {
    this.proc.child.stdin.write('quit\n');
    await this.proc.waitForExit();
  }
}

// Cuts the session's one screen into RandR monitors: [{name, geometry: 'WxH+X+Y'}].
export async function setMonitors(s, monitors) {
  for (const [i, m] of monitors.entries()) {
    const [, w, h, x, y] = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(m.geometry);
    const r = await s.exec('xrandr', ['--setmonitor', m.name, `${w}/300x${h}/300+${x}+${y}`, i === 0 ? 'screen' : 'none']);
    if (r.code !== 0) throw new Error(`xrandr --setmonitor ${m.name} failed: ${r.stderr}`);
  }
  const r = await s.exec('xrandr', ['--listmonitors']);
  if (!r.stdout.includes(`Monitors: ${monitors.length}`)) throw new Error(`monitors not set:\n${r.stdout}`);
}

// A JPEG data URL decoded: {format, width, height, pixel(x, y) → {r, g, b}}.
export async function decodeJpeg(s, dataUrl) {
  const prefix = 'data:image/jpeg;base64,';
  if (!dataUrl.startsWith(prefix)) throw new Error(`not a JPEG data URL: ${dataUrl.slice(0, 40)}`);
  const file = path.join(s.dir, `thumb-${Date.now()}-${Math.random().toString(36).slice(2)}.jpg`);
  fs.writeFileSync(file, Buffer.from(dataUrl.slice(prefix.length), 'base64'));
  const id = await s.exec('identify', ['-format', '%m %w %h', file]);
  if (id.code !== 0) throw new Error(`identify failed: ${id.stderr}`);
  const [format, width, height] = id.stdout.trim().split(' ');
  const raw = `${file}.rgb`;
  const rgb = await s.exec('convert', [`jpeg:${file}`, '-depth', '8', `rgb:${raw}`]);
  if (rgb.code !== 0) throw new Error(`convert failed: ${rgb.stderr}`);
  const bytes = fs.readFileSync(raw);
  const w = Number(width);
  return {
    format,
    width: w,
    height: Number(height),
    pixel(x, y) {
      const o = (y * w + x) * 3;
      return { r: bytes[o], g: bytes[o + 1], b: bytes[o + 2] };
    },
  };
}

// {r, g, b} of 0xRRGGBB.
export const rgbOf = (colour) => ({ r: colour >> 16, g: (colour >> 8) & 0xff, b: colour & 0xff });

// Whether `seen` ({r, g, b}, or [r, g, b] as the test peer reports a track's centre) is within
// `tolerance` of `colour` (0xRRGGBB) in every channel: lossy coding and the colour conversions
// move a flat colour by a few steps.
export function near(seen, colour, tolerance = 24) {
  if (!seen) return false;
  const [r, g, b] = Array.isArray(seen) ? seen : [seen.r, seen.g, seen.b];
  const want = rgbOf(colour);
  return Math.abs(r - want.r) <= tolerance && Math.abs(g - want.g) <= tolerance && Math.abs(b - want.b) <= tolerance;
}

// The LiveKit test peer (tests/peers/livekit-sfu) as a process of session `s`.
export class TestPeer {
  static async start(s, { pingInterval = 1, pingTimeout = 4 } = {}) {
    if (!fs.existsSync(path.join(PEER_DIR, 'node_modules'))) {
      throw new Error(`the LiveKit test peer's packages are missing: run sh ${PEER_DIR}/ensure-deps.sh`);
    }
    const proc = s.spawn('livekit-peer', process.execPath, [path.join(PEER_DIR, 'server.mjs'), '--port', '0',
      '--ping-interval', String(pingInterval), '--ping-timeout', String(pingTimeout)], { stdio: ['pipe', 'pipe', 'pipe'] });
    const line = await proc.waitForLine(/"event":"listening"/, { stream: 'stdout', timeout: 20_000 });
    return new TestPeer(proc, JSON.parse(line));
  }

  constructor(proc, listening) {
    this.proc = proc;
    this.url = listening.url;
    this.control = `http://127.0.0.1:${listening.controlPort}`;
  }

  async #get(target, method = 'GET') {
    const r = await fetch(`${this.control}${target}`, { method });
    return { status: r.status, text: await r.text() };
  }

  // An access token; another `secret` signs one the peer refuses.
  async token(identity, room = 'share-room', secret) {
    const q = new URLSearchParams({ identity, room, ...(secret ? { secret } : {}) });
    return (await this.#get(`/_test/token?${q}`)).text;
  }

  // What the peer saw of the newest participant `identity` (tracks summarised over `windowMs`),
  // or null.
  async participant(identity, windowMs = 3000) {
    const r = await this.#get(`/_test/participant?identity=${encodeURIComponent(identity)}&window=${windowMs}`);
    return r.status === 200 ? JSON.parse(r.text) : null;
  }

  // The participant's track named `name`, or undefined.
  async track(identity, name = 'screen', windowMs = 3000) {
    return (await this.participant(identity, windowMs))?.tracks.find((t) => t.name === name);
  }

  // Polls the track until `pred(track)` holds; resolves with it.
  waitForTrack(identity, pred, { what, timeout = 15_000, windowMs = 3000 } = {}) {
    let last;
    return waitFor(async () => {
      last = await this.track(identity, 'screen', windowMs);
      return last && pred(last) ? last : undefined;
    }, { timeout, interval: 200, what }).catch((e) => {
      throw new Error(`${e.message}; last seen: ${JSON.stringify(last)}`);
    });
  }

  // The server removes the participant: 'leave' (a leave request, then close) or 'close'.
  async drop(identity, mode) {
    const r = await this.#get(`/_test/drop?identity=${encodeURIComponent(identity)}&mode=${mode}`, 'POST');
    if (r.status !== 200) throw new Error(`drop ${identity}: ${r.status} ${r.text}`);
  }
}
