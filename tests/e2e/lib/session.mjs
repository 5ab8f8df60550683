// One desktop session per test: Xvfb on a free display, a private D-Bus session bus, optionally
// openbox and a tray host, a private HOME with XDG folders, a handler for the desktop's default
// URL opener that records what it is asked to open, and the fake service.
import fs from 'node:fs';
import path from 'node:path';

import { config } from './config.mjs';
import { Proc, run } from './proc.mjs';
import { FakeService } from './service.mjs';
import { closeWindowPath } from './standin.mjs';
import { TrayHost } from './tray-host.mjs';
import { sleep, waitFor } from './wait.mjs';

// Environment variables passed through from the runner's own environment to session processes.
const PASSED_THROUGH = ['PATH', 'TMPDIR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS',
  'G_MESSAGES_DEBUG', 'LD_LIBRARY_PATH'];

// URL schemes and file types the recording opener handles for the desktop.
const OPENER_TYPES = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto',
  'x-scheme-handler/file', 'x-scheme-handler/tel', 'x-scheme-handler/sms', 'x-scheme-handler/steam',
  'text/plain', 'text/html',
  'inode/directory', 'application/octet-stream', 'application/pdf', 'image/png'];
const OPENER_ID = 'kelmo-e2e-opener.desktop';

// A file-name-safe form of a test's name.
export function slug(text) {
  return text.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 80) || 'test';
}

// Records every URL the desktop's default handler is asked to open, one per line.
export class Opener {
  constructor(home, xdgConfig, xdgData) {
    this.file = path.join(home, 'opened-urls.txt');
    fs.writeFileSync(this.file, '');
    const script = path.join(home, 'kelmo-e2e-opener.sh');
    fs.writeFileSync(script, `#!/bin/sh\nfor u in "$@"; do printf '%s\\n' "$u" >> '${this.file}'; done\n`, { mode: 0o755 });
    const apps = path.join(xdgData, 'applications');
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(path.join(apps, OPENER_ID), [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Kelmo e2e opener',
      `Exec=${script} %u`,
      'NoDisplay=true',
      'Terminal=false',
      `MimeType=${OPENER_TYPES.join(';')};`,
      '',
    ].join('\n'));
    const defaults = OPENER_TYPES.map((t) => `${t}=${OPENER_ID}`).join('\n');
    fs.writeFileSync(path.join(xdgConfig, 'mimeapps.list'),
      `[Default Applications]\n${defaults}\n\n[Added Associations]\n${OPENER_TYPES.map((t) => `${t}=${OPENER_ID};`).join('\n')}\n`);
  }

  urls() {
    return fs.readFileSync(this.file, 'utf8').split('\n').filter(Boolean);
  }

  // Waits for a URL (at index `since` or later) equal to `match` (a string) or accepted by it (a
  // function).
  waitFor(match, { since = 0, timeout = 10_000 } = {}) {
    const test = typeof match === 'function' ? match : (u) => u === match;
    return waitFor(() => this.urls().slice(since).find(test), { timeout, what: `the opener to receive ${match}` });
  }

  // True when no URL accepted by `match` (every URL unless given) arrives at index `since` or
  // later within `ms`.
  async none(match = () => true, { since = 0, ms = 1500 } = {}) {
    const test = typeof match === 'function' ? match : (u) => u === match;
    const deadline = Date.now() + ms;
    do {
      if (this.urls().slice(since).some(test)) return false;
      await sleep(100);
    } while (Date.now() < deadline);
    return !this.urls().slice(since).some(test);
  }
}

export class Session {
  // Starts a session. Options: openbox (a window manager), tray (a StatusNotifier tray host),
  // service (false for none, or FakeService.start options), screen (Xvfb screen geometry).
  static async start(name, { openbox = false, tray = false, service = {}, screen = '1280x1024x24' } = {}) {
    const s = new Session(name);
    try {
      await s.#startDisplay(screen);
      await s.#startBus();
      if (openbox) await s.#startOpenbox();
      if (tray) s.tray = await TrayHost.start(s.env.DBUS_SESSION_BUS_ADDRESS);
      if (service !== false) s.service = await FakeService.start(service);
    } catch (e) {
      await s.close();
      throw e;
    }
    return s;
  }

  constructor(name) {
    this.name = name;
    // Kept short: the bus socket's path must fit a socket address.
    this.dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', `s-${slug(name).slice(0, 24)}-`));
    this.home = path.join(this.dir, 'home');
    const xdg = {
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local/share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_STATE_HOME: path.join(this.home, '.local/state'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
    };
    for (const dir of Object.values(xdg)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.chmodSync(xdg.XDG_RUNTIME_DIR, 0o700);
    this.env = {
      HOME: this.home,
      USER: 'root',
      LANG: 'C.UTF-8',
      XDG_SESSION_TYPE: 'x11',
      GDK_BACKEND: 'x11',
      XDG_DATA_DIRS: '/usr/local/share:/usr/share',
      XDG_CONFIG_DIRS: '/etc/xdg',
      ...xdg,
    };
    for (const key of PASSED_THROUGH) if (process.env[key] !== undefined) this.env[key] = process.env[key];
    this.opener = new Opener(this.home, xdg.XDG_CONFIG_HOME, xdg.XDG_DATA_HOME);
    this.procs = [];
    this.service = null;
    this.tray = null;
  }

  logFile(name) {
    return path.join(this.dir, `${slug(name)}.log`);
  }

  // Starts a process in the session's environment (plus `env`); it is ended with the session.
  spawn(name, command, args = [], { env = {}, cwd, stdio } = {}) {
    const p = new Proc(name, command, args, { env: { ...this.env, ...env }, cwd: cwd ?? this.home,
      logFile: this.logFile(name), stdio });
    this.procs.push(p);
    return p;
  }

  // Runs a command to its end in the session's environment: {code, signal, stdout, stderr}.
  exec(command, args = [], { env = {}, timeout } = {}) {
    return run(command, args, { env: { ...this.env, ...env }, cwd: this.home, timeout });
  }

  async #startDisplay(screen) {
    const x = this.spawn('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp',
      '-nolisten', 'unix', '-noreset'], { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start\n${x.output()}`)), 10_000);
      x.child.stdio[3].setEncoding('utf8');
      x.child.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      x.exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`Xvfb ended\n${x.output()}`));
      });
    });
    this.xvfb = x;
    this.display = `:${number}`;
    this.env.DISPLAY = this.display;
  }

  async #startBus() {
    const address = `unix:path=${path.join(this.env.XDG_RUNTIME_DIR, 'bus')}`;
    const bus = this.spawn('dbus', 'dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1',
      `--address=${address}`]);
    const printed = await bus.waitForLine(/^unix:/, { stream: 'stdout', timeout: 10_000 });
    this.bus = bus;
    this.env.DBUS_SESSION_BUS_ADDRESS = printed.trim();
  }

  async #startOpenbox() {
    this.wm = this.spawn('openbox', 'openbox', ['--sm-disable']);
    await waitFor(async () => {
      const r = await this.exec('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']);
      return r.code === 0 && /window id/.test(r.stdout);
    }, { timeout: 10_000, what: 'openbox to manage the screen' });
  }

  // Starts a program (the client unless `binary` is given) with `args`; it is ended with the session.
  launch({ binary = config.clientPath, args = [], env = {}, name } = {}) {
    return this.spawn(name ?? path.basename(binary), binary, args, { env });
  }

  // Ids of the viewable top-level windows that belong to process `pid` (by _NET_WM_PID).
  async windows(pid) {
    const r = await this.exec('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
    return r.stdout.split('\n').filter(Boolean);
  }

  // Waits until process `proc` shows at least `count` windows; resolves with their ids.
  waitForWindows(proc, { count = 1, timeout = 20_000 } = {}) {
    return waitFor(async () => {
      if (!proc.running) throw new Error(`${proc.name} ended (${JSON.stringify(proc.exitStatus)}) before showing a window\n${proc.output()}`);
      const ids = await this.windows(proc.pid);
      return ids.length >= count ? ids : undefined;
    }, { timeout, interval: 200, what: `${count} window(s) of ${proc.name}` });
  }

  // A real pointer click at the centre of window `id`.
  async click(id) {
    const geo = await this.exec('xdotool', ['getwindowgeometry', '--shell', id]);
    const get = (k) => Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(geo.stdout)?.[1] ?? 0);
    const r = await this.exec('xdotool', ['mousemove', '--window', id, String(Math.floor(get('WIDTH') / 2)),
      String(Math.floor(get('HEIGHT') / 2)), 'click', '1']);
    if (r.code !== 0) throw new Error(`xdotool click failed: ${r.stderr}`);
  }

  // Asks window `id` to close as a window manager's close button does (WM_DELETE_WINDOW).
  async requestClose(id) {
    const r = await this.exec(closeWindowPath(), [id]);
    if (r.code !== 0) throw new Error(`close request to ${id} failed: ${r.stderr}`);
  }

  // Ids of the windows the window manager manages (_NET_CLIENT_LIST), in decimal.
  async managedWindows() {
    const r = await this.exec('xprop', ['-root', '_NET_CLIENT_LIST']);
    return [...r.stdout.matchAll(/0x[0-9a-f]+/gi)].map((m) => String(Number.parseInt(m[0], 16)));
  }

  // Saves a PNG of the whole screen; resolves with its path, or null when that failed.
  async screenshot(file) {
    if (!this.display) return null;
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const r = await this.exec('import', ['-display', this.display, '-window', 'root', file], { timeout: 15_000 });
    return r.code === 0 ? file : null;
  }

  // Copies the screen, every process log and the service's log into `dir` (for a failed test).
  async saveArtifacts(dir) {
    fs.mkdirSync(dir, { recursive: true });
    await this.screenshot(path.join(dir, 'screen.png'));
    for (const p of this.procs) fs.writeFileSync(path.join(dir, `${slug(p.name)}-${p.pid}.log`), p.output());
    if (this.service) fs.writeFileSync(path.join(dir, 'service.log'), this.service.describe());
    fs.writeFileSync(path.join(dir, 'opened-urls.txt'), this.opener.urls().join('\n'));
    return dir;
  }

  async close() {
    // Programs first, then the desktop under them.
    const desktop = [this.xvfb, this.bus, this.wm];
    for (const p of [...this.procs].reverse()) if (!desktop.includes(p)) await p.stop();
    await this.tray?.close();
    await this.service?.close();
    for (const p of [...desktop].reverse()) await p?.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
