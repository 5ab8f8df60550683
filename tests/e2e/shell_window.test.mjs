// The client's window and process as a desktop user meets them: which pages are granted the
// engine's permission requests, closing to the tray, one instance per session, the delay after an
// update, the remembered window placement, and the tray icon's menu.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { clientSkip, config, e2eTest, serviceOrigin, sleep, startClient, waitFor } from './lib/index.mjs';

const skip = await clientSkip();
const names = config.names;

// ---- desktop helpers ----

// The window's inner area in root coordinates: {x, y, width, height}. (xdotool counts the
// offset of a window inside its frame twice.)
async function geometry(s, id) {
  const r = await s.exec('xwininfo', ['-id', id]);
  assert.equal(r.code, 0, `xwininfo -id ${id}: ${r.stderr}`);
  const get = (label) => Number(new RegExp(`^\\s*${label}:\\s*(-?\\d+)`, 'm').exec(r.stdout)[1]);
  return { x: get('Absolute upper-left X'), y: get('Absolute upper-left Y'), width: get('Width'), height: get('Height') };
}

// The window manager's frame around the window: {left, right, top, bottom}.
async function frameExtents(s, id) {
  const r = await s.exec('xprop', ['-id', id, '_NET_FRAME_EXTENTS']);
  const [left, right, top, bottom] = (/= (.*)$/m.exec(r.stdout)?.[1] ?? '0, 0, 0, 0').split(',').map(Number);
  return { left, right, top, bottom };
}

// ICCCM state of a window: 'Normal', 'Iconic', 'Withdrawn' or '' when it has none.
async function wmState(s, id) {
  const r = await s.exec('xprop', ['-id', id, 'WM_STATE']);
  return /window state: (\w+)/.exec(r.stdout)?.[1] ?? '';
}

async function activeWindow(s) {
  const r = await s.exec('xdotool', ['getactivewindow']);
  return r.stdout.trim();
}

async function shown(s, proc, id) {
  return (await s.windows(proc.pid)).includes(id);
}

function waitShown(s, proc, id, what) {
  return waitFor(() => shown(s, proc, id), { timeout: 10_000, what: what ?? `window ${id} to show` });
}

async function waitHidden(s, proc, id) {
  await waitFor(async () => !(await shown(s, proc, id)), { timeout: 10_000, what: `window ${id} to hide` });
}

// Starts the client and waits until the window manager manages its window.
async function startManaged(s, options) {
  const started = await startClient(s, options);
  await waitFor(async () => (await s.managedWindows()).includes(started.window), { what: 'openbox to manage the window' });
  return started;
}

// Closes the window as the window manager's close button does and waits until it is hidden.
async function closeToTray(s, client, window) {
  await s.requestClose(window);
  await waitHidden(s, client, window);
  await sleep(500);
  assert.ok(client.running, `closing the window ended the process: ${JSON.stringify(client.exitStatus)}`);
}

// Picks "Quit Kelmo" and waits for the process to end; resolves with its exit status. The process
// may be gone before it answers the click.
async function quitFromTray(item, client) {
  await item.click('Quit Kelmo').catch((e) => {
    if (client.running) throw e;
  });
  return client.waitForExit({ timeout: 10_000 });
}

// Starts the client again while one runs (whose windows are `own`). It must end with status 0
// without ever showing a window or loading a page of its own. Resolves when it has ended.
async function secondStart(s, own, args = []) {
  const probes = s.service.requests.items.filter((r) => r.path === '/api/auth/status').length;
  const managed = new Set([...await s.managedWindows(), ...own]);
  const second = s.launch({ args, name: 'kelmo-client-second' });
  const seen = new Set();
  while (second.running) {
    for (const id of await s.windows(second.pid)) seen.add(id);
    await sleep(50);
  }
  assert.deepEqual(second.exitStatus, { code: 0, signal: null }, `second start: ${second.output()}`);
  assert.deepEqual([...seen], [], 'the second start showed a window');
  assert.deepEqual((await s.managedWindows()).filter((id) => !managed.has(id)), [], 'the second start made a window');
  assert.equal(s.service.requests.items.filter((r) => r.path === '/api/auth/status').length, probes,
    'the second start opened a start page of its own');
}

// The application identifier names the folder of the window-state file.
function identifier() {
  const cache = path.join(config.buildDir, 'CMakeCache.txt');
  const fromCache = fs.existsSync(cache) && /^KELMO_IDENTIFIER:[A-Z]+=(.*)$/m.exec(fs.readFileSync(cache, 'utf8'));
  if (fromCache) return fromCache[1];
  const defaults = fs.readFileSync(path.join(config.sourceRoot, 'config/settings.cmake'), 'utf8');
  return /set\(\s*KELMO_IDENTIFIER\s+"([^"]*)"/.exec(defaults)[1];
}

const stateFile = (s) => path.join(s.env.XDG_CONFIG_HOME, identifier(), '.window-state.json');

// ---- permission requests ----

// What a page can make the engine ask for here, run in the page; each resolves with 'granted' or
// 'refused' (plus what the engine said). A refusal on a plain-http page may come from the engine
// itself: it offers media devices, notifications and location to secure pages only. Not asked:
// the camera and getDisplayMedia, for which this machine has no source (the engine fails them
// with OverconstrainedError before any permission request), and navigator.permissions.query,
// which the engine answers without a request.
const ASK_WITHOUT_GESTURE = {
  microphone: `
    if (!navigator.mediaDevices) return { outcome: 'refused', detail: 'no navigator.mediaDevices' };
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      return { outcome: 'granted' };
    } catch (e) {
      return { outcome: e.name === 'NotAllowedError' ? 'refused' : 'error', detail: e.name + ': ' + e.message };
    }`,
  // Granted, the engine asks the system for a position, which this machine has none of.
  location: `
    return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve({ outcome: 'granted' }),
      (e) => resolve({ outcome: e.code === e.PERMISSION_DENIED ? 'refused' : 'granted', detail: e.code + ' ' + e.message }),
      { timeout: 5000 }));`,
};

// These two need a user gesture: the page arms a cover that asks on the next real click.
const ASK_IN_GESTURE = `
  window.__asked = null;
  const cover = document.createElement('button');
  cover.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647';
  cover.addEventListener('click', () => {
    cover.remove();
    const lock = new Promise((resolve) => {
      document.addEventListener('pointerlockchange', () => resolve(document.pointerLockElement
        ? { outcome: 'granted' } : { outcome: 'error', detail: 'unlocked' }), { once: true });
      document.addEventListener('pointerlockerror', () => resolve({ outcome: 'refused' }), { once: true });
      setTimeout(() => resolve({ outcome: 'error', detail: 'no pointer-lock answer' }), 5000);
    });
    const locking = document.body.requestPointerLock();
    if (locking && locking.catch) locking.catch(() => {});
    const notice = Notification.requestPermission().then((p) => p === 'granted' ? { outcome: 'granted' }
      : { outcome: p === 'denied' ? 'refused' : 'error', detail: p });
    Promise.all([lock, notice]).then(([pointerLock, notifications]) => {
      if (document.pointerLockElement) document.exitPointerLock();
      window.__asked = { pointerLock, notifications };
    });
  });
  document.body.appendChild(cover);
  return null;`;

// [page, expected outcome]. Only the service's https origin is granted, on any port.
function permissionPages(otherPort, localPort) {
  const host = names.serviceHost;
  return [
    [`${serviceOrigin}/permissions`, 'granted'],
    [`https://${host}:${otherPort}/permissions`, 'granted'],
    [`http://${host}/permissions`, 'refused'],
    [`https://sub.${host}/permissions`, 'refused'],
    [`https://${names.allowedDomains[0]}/permissions`, 'refused'],
    [`https://${names.allowedDomains[3]}/permissions`, 'refused'],
    [`http://localhost:${localPort}/permissions`, 'refused'],
  ];
}

// Visits every page of the table and asks for `kinds`; compares what each page was answered.
async function checkPermissions(s, t, kinds) {
  const otherPort = await s.service.listenHttps(0);
  const localPort = await s.service.listenHttp(0, '127.0.0.1');
  let { page, window } = await startManaged(s);
  const seen = [];
  const expected = [];
  for (const [url, outcome] of permissionPages(otherPort, localPort)) {
    const since = s.service.pages.length;
    await page.navigate(url);
    page = await s.service.waitForPage({ href: url, top: true }, { since });
    const answers = {};
    for (const kind of kinds.filter((k) => ASK_WITHOUT_GESTURE[k])) {
      answers[kind] = await page.eval(ASK_WITHOUT_GESTURE[kind], { timeout: 20_000 });
    }
    if (kinds.includes('notifications') || kinds.includes('pointerLock')) {
      await page.eval(ASK_IN_GESTURE);
      await s.click(window);
      const asked = await waitFor(() => page.eval('return window.__asked'), { timeout: 15_000, what: `answers on ${url}` });
      for (const kind of ['notifications', 'pointerLock']) if (kinds.includes(kind)) answers[kind] = asked[kind];
    }
    for (const kind of kinds) {
      seen.push(`${url} ${kind}: ${answers[kind].outcome}${answers[kind].detail ? ` (${answers[kind].detail})` : ''}`);
      expected.push(`${url} ${kind}: ${outcome}`);
    }
  }
  t.diagnostic(seen.join('\n'));
  // Details only explain a difference; the outcomes are compared.
  assert.deepEqual(seen.map((line) => line.replace(/ \(.*\)$/, '')), expected, seen.join('\n'));
}

// The start page is the client's own document and runs no script of the tests, so it cannot be
// made to ask; it falls under "every other page" with the pages below.
e2eTest('location, notifications and pointer lock are granted to the service origin only', {
  skip, timeout: 120_000, session: { openbox: true },
}, async (s, t) => {
  await checkPermissions(s, t, ['location', 'notifications', 'pointerLock']);
});

// The engine offers the microphone only when the system has an audio source: a PulseAudio
// server with a null source stands in for a sound card.
e2eTest('the microphone is granted to the service origin only', {
  skip, needs: ['pulseaudio', 'pactl'], timeout: 120_000, session: { openbox: true },
}, async (s, t) => {
  s.spawn('pulseaudio', 'pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '-n',
    '--use-pid-file=no', '--log-target=stderr', '--load=module-native-protocol-unix',
    '--load=module-null-source source_name=e2e-microphone']);
  await waitFor(async () => (await s.exec('pactl', ['list', 'short', 'sources'])).stdout.includes('e2e-microphone'),
    { timeout: 10_000, what: 'the PulseAudio source' });
  await checkPermissions(s, t, ['microphone']);
});

// ---- close to tray and one instance ----

e2eTest('closing hides the window and a second start shows it again, also when minimised', {
  skip, timeout: 90_000, session: { openbox: true },
}, async (s) => {
  const { client, window, page } = await startManaged(s);
  await closeToTray(s, client, window);
  assert.ok(await page.alive(), 'the hidden window lost its page');

  // Whatever the second start carries is ignored: the running window comes back.
  await secondStart(s, [window], ['--some-option', `${serviceOrigin}/elsewhere`]);
  await waitShown(s, client, window, 'the hidden window to come back');
  await waitFor(async () => (await activeWindow(s)) === window, { what: 'the window to have the focus' });
  assert.ok(await page.alive(), 'the page was reloaded or replaced');

  const r = await s.exec('xdotool', ['windowminimize', window]);
  assert.equal(r.code, 0, r.stderr);
  await waitFor(async () => (await wmState(s, window)) === 'Iconic', { what: 'the window to be minimised' });
  await secondStart(s, [window]);
  await waitFor(async () => (await wmState(s, window)) === 'Normal', { what: 'the window to be unminimised' });
  await waitShown(s, client, window);
  await waitFor(async () => (await activeWindow(s)) === window, { what: 'the window to have the focus' });
  assert.ok(client.running);
});

e2eTest('without a session bus two starts run side by side', { skip, timeout: 60_000 }, async (s) => {
  const runtime = path.join(s.dir, 'runtime-without-bus');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: runtime };
  const first = await startClient(s, { env });
  const second = await startClient(s, { env });
  assert.notEqual(first.client.pid, second.client.pid);
  await sleep(1500);
  for (const { client, window } of [first, second]) {
    assert.ok(client.running, `${client.pid} ended: ${JSON.stringify(client.exitStatus)}\n${client.output()}`);
    assert.deepEqual(await s.windows(client.pid), [window]);
  }
});

// [arguments, delayed]. Only the exact argument, anywhere, delays; twice delays once.
const AFTER_UPDATE_CASES = [
  [[], false],
  [['--after-update'], true],
  [['first', '--after-update', 'last'], true],
  [['--after-update', '--after-update'], true],
  [['--after-update=1'], false],
  [['--AFTER-UPDATE'], false],
  [['--after-updates'], false],
  [['--after-update '], false],
  [[], false],
];

e2eTest('--after-update anywhere among the arguments delays start-up by 1.5 s, look-alikes do not', {
  skip, timeout: 120_000,
}, async (s, t) => {
  const timings = [];
  for (const [args, delayed] of AFTER_UPDATE_CASES) {
    const started = Date.now();
    const client = s.launch({ args });
    // Polled more finely than waitForWindows does.
    await waitFor(async () => {
      if (!client.running) throw new Error(`${JSON.stringify(args)}: the client ended\n${client.output()}`);
      return (await s.windows(client.pid)).length > 0;
    }, { timeout: 20_000, interval: 25, what: `a window with ${JSON.stringify(args)}` });
    timings.push({ args, delayed, ms: Date.now() - started });
    await client.stop();
  }
  const report = timings.map((x) => `${JSON.stringify(x.args)}: ${x.ms} ms`).join('\n');
  t.diagnostic(`time to window:\n${report}`);
  const plain = timings.filter((t) => !t.delayed).map((t) => t.ms);
  const fastest = Math.min(...plain);
  const slowest = Math.max(...plain);
  for (const t of timings.filter((x) => x.delayed)) {
    // The wait comes before anything else, so no window can show sooner.
    assert.ok(t.ms >= 1500, `${JSON.stringify(t.args)} showed a window after ${t.ms} ms\n${report}`);
    assert.ok(t.ms >= fastest + 1000, `${JSON.stringify(t.args)} was not delayed\n${report}`);
    assert.ok(t.ms < slowest + 2500, `${JSON.stringify(t.args)} waited more than once\n${report}`);
  }
  for (const t of timings.filter((x) => !x.delayed)) {
    assert.ok(t.ms < fastest + 1000, `${JSON.stringify(t.args)} was delayed\n${report}`);
  }
});

// ---- window placement ----

const PLACEMENT = { screen: '1920x1080x24', openbox: true, tray: true };

// Resizes and moves the window as a user would, and waits until the window manager has done it.
async function place(s, window) {
  for (const args of [['windowsize', window, '900', '640'], ['windowmove', window, '240', '170']]) {
    const r = await s.exec('xdotool', args);
    assert.equal(r.code, 0, r.stderr);
  }
  return waitFor(async () => {
    const g = await geometry(s, window);
    return g.width === 900 && g.height === 640 && g.x !== 0 ? g : undefined;
  }, { what: 'the window to take its new place' });
}

for (const hidden of [false, true]) {
  const how = hidden ? 'closed to the tray and quit (status 0) while hidden' : 'quit from the tray';
  e2eTest(`a window ${how} comes back visible at its size and place`, {
    skip, timeout: 90_000, session: PLACEMENT,
  }, async (s) => {
    const { client, window } = await startManaged(s);
    const item = await s.tray.waitForItem();
    const placed = await place(s, window);
    await sleep(700); // as a user would pause; the state is saved on exit anyway
    if (hidden) await closeToTray(s, client, window);
    assert.deepEqual(await quitFromTray(item, client), { code: 0, signal: null });
    assert.doesNotThrow(() => JSON.parse(fs.readFileSync(stateFile(s), 'utf8')), 'the saved state is not JSON');

    const again = await startManaged(s);
    assert.deepEqual(await geometry(s, again.window), placed);
    assert.deepEqual(await s.windows(again.client.pid), [again.window]);
    assert.equal(await wmState(s, again.window), 'Normal');
  });
}

// [what the file holds, its bytes]. Each gives the first start's window.
const BROKEN_STATE_FILES = [
  ['cut-off JSON', '{"main":{"width":900,"height":64'],
  ['binary garbage', Buffer.from([0x00, 0xff, 0x7b, 0x22, 0xc3, 0x28, 0x0a, 0x9f])],
  ['an array', '[{"width":900,"height":640,"x":240,"y":170}]'],
  ['fields of the wrong types', '{"main":{"width":"900","height":null,"x":[240],"y":{"v":170},"visible":"no"}}'],
  ['values out of range', '{"main":{"width":-900,"height":1e12,"x":99999999999,"y":-1.5}}'],
  ['an empty file', ''],
];

e2eTest('a broken window-state file gives the default 1280×820 centred window', {
  skip, timeout: 120_000, session: PLACEMENT,
}, async (s) => {
  const file = stateFile(s);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const screen = { width: 1920, height: 1080 };
  for (const [what, bytes] of BROKEN_STATE_FILES) {
    fs.writeFileSync(file, bytes);
    const { client, window } = await startManaged(s);
    const g = await geometry(s, window);
    assert.deepEqual([g.width, g.height], [1280, 820], what);
    // Centred for its inner size: the frame's corner sits where a 1280×820 window's would.
    const frame = await frameExtents(s, window);
    const corner = [g.x - frame.left, g.y - frame.top];
    const centred = [(screen.width - 1280) / 2, (screen.height - 820) / 2];
    assert.ok(corner.every((v, i) => Math.abs(v - centred[i]) <= 2), `${what}: frame at ${corner}, not ${centred}`);
    assert.ok(client.running, what);
    await client.stop();
  }
});

// ---- tray ----

const MENU = (update, enabled) => [
  ['standard', 'Open Kelmo', true],
  ['standard', 'Reload', true],
  ['standard', 'Open in browser', true],
  ['separator', '', true],
  ['standard', update, enabled],
  ['separator', '', true],
  ['standard', 'Quit Kelmo', true],
];

e2eTest('the tray menu lists its seven entries; the update entry follows APPIMAGE', {
  skip, timeout: 60_000, session: { tray: true },
}, async (s) => {
  const cases = [
    [{}, MENU('Kelmo is up to date', false)],
    [{ APPIMAGE: path.join(s.dir, 'no-such.AppImage') }, MENU('Check for updates', true)],
  ];
  for (const [env, menu] of cases) {
    const since = s.tray.items.length;
    const { client } = await startClient(s, { env });
    const item = await s.tray.waitForItem({ since });
    const props = await item.properties();
    assert.equal(props.Id, 'tray');
    assert.equal(props.Title, 'Kelmo');
    assert.equal(props.Status, 'Active');
    // An indicator that publishes a tooltip shows the same text.
    if (props.ToolTip) assert.equal(props.ToolTip[2], 'Kelmo');
    const entries = (await item.menu()).filter((e) => e.visible);
    assert.deepEqual(entries.map((e) => [e.type, e.label, e.enabled]), menu, JSON.stringify(env));
    assert.deepEqual(await quitFromTray(item, client), { code: 0, signal: null });
  }
});

e2eTest('tray "Reload" reloads the current page, not the start page, and shows the window', {
  skip, timeout: 60_000, session: { openbox: true, tray: true },
}, async (s) => {
  const { client, window, page } = await startManaged(s);
  const item = await s.tray.waitForItem();
  let current = page;
  // Hidden, on /me; then shown, on another page of the service.
  for (const [url, hide] of [[`${serviceOrigin}/me`, true], [`${serviceOrigin}/rooms/7?tab=voice`, false]]) {
    if (current.href !== url) {
      const since = s.service.pages.length;
      await current.navigate(url);
      current = await s.service.waitForPage({ href: url, top: true }, { since });
    }
    if (hide) await closeToTray(s, client, window);
    const since = s.service.pages.length;
    const requests = s.service.requests.length;
    await item.click('Reload');
    const reloaded = await s.service.waitForPage({ href: url, top: true }, { since, timeout: 10_000 });
    assert.notEqual(reloaded.load, current.load);
    await waitFor(() => current.gone, { what: 'the old page to go' });
    await waitShown(s, client, window, 'the window to show after the reload');
    const later = s.service.requests.items.slice(requests);
    assert.ok(!later.some((r) => r.path === '/api/auth/status'), 'the start page came back');
    assert.deepEqual(later.filter((r) => !r.path.startsWith('/__probe/')).map((r) => r.url), [url]);
    current = reloaded;
  }
});

e2eTest('tray "Open in browser" opens the service\'s /me outside; "Open Kelmo" shows the hidden window', {
  skip, timeout: 60_000, session: { openbox: true, tray: true },
}, async (s) => {
  const { client, window, page } = await startManaged(s);
  const item = await s.tray.waitForItem();
  await closeToTray(s, client, window);
  const since = s.service.pages.length;
  await item.click('Open in browser');
  await s.opener.waitFor(`${serviceOrigin}/me`);
  assert.ok(await s.service.pages.none(() => true, { since, ms: 1000 }), 'a page loaded inside');
  assert.ok(!(await shown(s, client, window)), '"Open in browser" showed the window');
  assert.deepEqual(s.opener.urls(), [`${serviceOrigin}/me`]);

  await item.click('Open Kelmo');
  await waitShown(s, client, window, 'the window to come back');
  await waitFor(async () => (await activeWindow(s)) === window, { what: 'the window to have the focus' });
  assert.ok(await page.alive(), 'showing the window replaced its page');
});
