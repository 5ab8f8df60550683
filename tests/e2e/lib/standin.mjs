// Builds the stand-in programs of standin/ once per test process, into the run's temp folder.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sources = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../standin');
const built = new Map();

function build(name, pkg) {
  if (built.has(name)) return built.get(name);
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', `${name}-`));
  const out = path.join(dir, name);
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', pkg], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-O1', '-Wall', '-o', out, path.join(sources, `${name}.c`), ...flags], { stdio: ['ignore', 'pipe', 'pipe'] });
  built.set(name, out);
  return out;
}

// A WebKitGTK 4.1 window that opens the URL given as its argument.
export const standinPath = () => build('standin', 'webkit2gtk-4.1');

// A tray icon with the menu First, separator, Disabled (insensitive), Quit.
export const trayStandinPath = () => build('tray', 'ayatana-appindicator3-0.1');

// Sends WM_DELETE_WINDOW to the window given as its argument, as a window manager's close button.
export const closeWindowPath = () => build('close-window', 'x11');

// A window of one colour driven over stdin (see standin/paint-window.c).
export const paintWindowPath = () => build('paint-window', 'xcb');
