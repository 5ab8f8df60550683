// The e2e helper library: one import for test files.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { config, serviceOrigin } from './config.mjs';
import { Session, slug } from './session.mjs';

export { config, serviceOrigin } from './config.mjs';
export { PAGE_EVENTS } from './probe-page.mjs';
export { FakeService, Page } from './service.mjs';
export { decodeJpeg, near, PaintWindow, rgbOf, setMonitors, TestPeer } from './screen.mjs';
export { Opener, Session } from './session.mjs';
export { closeWindowPath, paintWindowPath, standinPath, trayStandinPath } from './standin.mjs';
export { TrayHost, TrayItem } from './tray-host.mjs';
export { Feed, sleep, TimeoutError, waitFor } from './wait.mjs';

// A test that cannot run (no usable client, a program missing) fails. Only a developer may turn
// that into a skip, with KELMO_ALLOW_SKIP=1; the test command never sets it.
export const skipsAllowed = process.env.KELMO_ALLOW_SKIP === '1';

// The ones of `programs` that are not on PATH.
export function missingTools(programs) {
  return programs.filter((p) => spawnSync('sh', ['-c', 'command -v "$0"', p]).status !== 0);
}

// A test that runs `fn(session, t)` in a fresh desktop session. On failure it saves a screenshot
// and every log under the artifacts folder and names that folder in the test's diagnostics.
// Options: those of node:test (skip, timeout — 60 s unless given, ...), `session`, the options of
// Session.start, and `needs`, programs besides the harness's own that the test runs.
export function e2eTest(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  const { session: sessionOptions, needs = [], ...testOptions } = options;
  return test(name, { timeout: 60_000, ...testOptions }, async (t) => {
    const missing = missingTools(needs);
    if (missing.length) {
      const why = `missing ${missing.join(', ')} on PATH (scripts/install-deps.sh --test installs it)`;
      if (!skipsAllowed) throw new Error(why);
      t.skip(why);
      return;
    }
    const s = await Session.start(t.name, sessionOptions);
    try {
      await fn(s, t);
    } catch (error) {
      const dir = path.join(config.artifactsDir, `${slug(t.name)}-${Date.now()}`);
      await s.saveArtifacts(dir).catch(() => {});
      t.diagnostic(`artifacts: ${dir}`);
      throw error;
    } finally {
      await s.close();
    }
  });
}

// Whether the client binary exists and opens a window: {ready, reason}. Asked once per run.
export async function clientStatus() {
  const cache = path.join(config.runDir, 'client-status.json');
  if (fs.existsSync(cache)) return JSON.parse(fs.readFileSync(cache, 'utf8'));
  const status = await probeClient();
  fs.writeFileSync(cache, JSON.stringify(status));
  return status;
}

async function probeClient() {
  if (!fs.existsSync(config.clientPath)) {
    return { ready: false, reason: `${config.clientPath} does not exist yet` };
  }
  const s = await Session.start('client-preflight');
  try {
    const client = s.launch();
    try {
      await s.waitForWindows(client, { timeout: 15_000 });
      return { ready: true, reason: '' };
    } catch {
      const how = client.running ? 'shows no window within 15 s' : `ends (${JSON.stringify(client.exitStatus)}) without a window`;
      return { ready: false, reason: `${config.clientPath} ${how}` };
    }
  } finally {
    await s.close();
  }
}

// The `skip` option for tests of the real client: false when it is ready. A client that is
// missing or shows no window fails the test file, unless skips are allowed (then the reason).
export async function clientSkip() {
  const status = await clientStatus();
  if (status.ready) return false;
  if (!skipsAllowed) throw new Error(`client not usable: ${status.reason}`);
  return `needs the client: ${status.reason}`;
}

// Starts the client in session `s` and waits until it shows its window and the start page has
// moved on to the service's /me page. Resolves with {client, window, page}. `binary`: another
// build of the client (the shipped one unless given).
export async function startClient(s, { args = [], env = {}, timeout = 30_000, binary } = {}) {
  const since = s.service.pages.length;
  const client = s.launch({ args, env, binary });
  const [window] = await s.waitForWindows(client, { timeout });
  const page = await s.service.waitForPage({ href: `${serviceOrigin}/me`, top: true }, { since, timeout });
  return { client, window, page };
}
