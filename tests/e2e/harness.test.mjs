// The harness itself, proved with a stand-in webview program: name lookup, TLS trust, the fake
// service and its probe page, real clicks, screenshots, the recording URL opener and the tray host
// all work here before any test leans on them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { config, e2eTest, serviceOrigin, standinPath, trayStandinPath, waitFor } from './lib/index.mjs';

const names = config.names;

function launchStandin(s, url) {
  return s.launch({ binary: standinPath(), args: [url], name: 'standin' });
}

e2eTest('the stand-in reaches the service over https and the probe reports back', async (s) => {
  const standin = launchStandin(s, `${serviceOrigin}/me`);
  const page = await s.service.waitForPage({ href: `${serviceOrigin}/me` });
  assert.equal(page.top, true);
  assert.deepEqual(page.atHead.desktop, { type: 'undefined' });
  assert.equal(page.atHead.ipc.type, 'undefined');
  assert.deepEqual(await page.invoke('update_status', {}), { ok: false, absent: true });
  assert.deepEqual(await page.eval('return [location.protocol, document.title]'), ['https:', `probe ${names.serviceHost}/me`]);
  const request = await s.service.waitForRequest({ path: '/me' });
  assert.equal(request.scheme, 'https');
  assert.equal(request.host, names.serviceHost);
  await s.waitForWindows(standin);
});

e2eTest('every mapped kind of host loads in a webview', async (s) => {
  const localPort = await s.service.listenHttp(0, '127.0.0.1');
  const urls = [
    `https://${names.allowedDomains[0]}/parent`,
    `https://${names.subdomains[0]}/sub`,
    `https://deep.sub.${names.allowedDomains[0]}/deep`,
    `https://${names.allowedDomains.at(-1)}/last`,
    `https://${names.lookAlikes[0]}/lookalike`,
    `https://${names.foreign[0]}/foreign`,
    `http://${names.serviceHost}/plain`,
    `http://localhost:${localPort}/local`,
  ];
  launchStandin(s, `${serviceOrigin}/me`);
  let page = await s.service.waitForPage({ href: `${serviceOrigin}/me` });
  for (const url of urls) {
    const since = s.service.pages.length;
    await page.navigate(url);
    page = await s.service.waitForPage({ href: url }, { since });
    assert.equal(page.top, true, url);
  }
});

e2eTest('probe pages follow reloads, frames of other origins and real clicks', async (s) => {
  const standin = launchStandin(s, `${serviceOrigin}/me`);
  const page = await s.service.waitForPage({ href: `${serviceOrigin}/me` });

  const again = await page.reload();
  assert.notEqual(again.load, page.load);
  assert.equal(page.gone, true);

  const frameUrl = `https://${names.subdomains[2]}/framed`;
  const frame = await again.iframe(frameUrl);
  assert.equal(frame.top, false);
  assert.deepEqual(await frame.invoke('update_status', {}), { ok: false, absent: true });

  // A script's window.open outside a user gesture is stopped by the engine's pop-up rule, so
  // new-window tests click for real.
  const scripted = `https://${names.foreign[0]}/scripted`;
  assert.deepEqual(await again.open(scripted), { opened: false });

  // Inside a real click window.open asks for a new view (no new-window policy decision comes
  // first) and a target=_blank link for a new-window navigation; the stand-in grants neither.
  const [window] = await s.waitForWindows(standin);
  for (const [via, line, never] of [['open', 'create', 'new-window'], ['link', 'new-window']]) {
    const url = `https://${names.foreign[0]}/popup-${via}`;
    const id = await again.arm(url, { via });
    await s.click(window);
    const fired = await again.fired.next((f) => f.id === id);
    assert.equal(fired.opened, false);
    await standin.waitForLine(`[standin] ${line}: ${url}`);
    if (never) assert.ok(!standin.stderr.includes(`[standin] ${never}: ${url}`), `${via} also came as ${never}`);
  }
  assert.ok(!standin.stderr.includes(scripted), 'a scripted pop-up reached the engine');
  assert.equal((await s.windows(standin.pid)).length, 1);
});

e2eTest('the desktop\'s default URL opener is recorded', async (s) => {
  // GIO hands a local file to the handler as its path.
  const cases = [
    ['https://example.invalid/x', 'https://example.invalid/x'],
    ['http://example.invalid/y?q=1', 'http://example.invalid/y?q=1'],
    ['mailto:someone@example.invalid', 'mailto:someone@example.invalid'],
    ['file:///etc/hostname', '/etc/hostname'],
  ];
  for (const [url, recorded] of cases) {
    const r = await s.exec('gio', ['open', url]);
    assert.equal(r.code, 0, `gio open ${url}: ${r.stderr}`);
    await s.opener.waitFor(recorded);
  }
  assert.deepEqual(s.opener.urls(), cases.map(([, recorded]) => recorded));
});

e2eTest('a screenshot of the screen can be taken', async (s) => {
  launchStandin(s, `${serviceOrigin}/me`);
  await s.service.waitForPage({ href: `${serviceOrigin}/me` });
  const file = await s.screenshot(path.join(s.dir, 'shot.png'));
  assert.ok(file);
  assert.deepEqual([...fs.readFileSync(file).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
});

e2eTest('the tray host sees a tray icon, reads its menu and clicks an entry', { session: { tray: true } }, async (s) => {
  const tray = s.launch({ binary: trayStandinPath(), name: 'tray-standin' });
  const item = await s.tray.waitForItem();
  const props = await item.properties();
  assert.equal(props.Id, 'kelmo-e2e-tray');
  assert.equal(props.Title, 'Tray stand-in');
  assert.equal(props.Status, 'Active');
  const menu = await item.menu();
  assert.deepEqual(menu.filter((e) => e.visible).map((e) => [e.type, e.label, e.enabled]), [
    ['standard', 'First', true],
    ['separator', '', true],
    ['standard', 'Disabled', false],
    ['standard', 'Quit', true],
  ]);
  await item.click('First');
  await tray.waitForLine('[tray-standin] activated: First');
  await item.click('Quit');
  assert.equal((await tray.waitForExit()).code, 0);
});

e2eTest('openbox manages the windows and a close request reaches the program', { session: { openbox: true } }, async (s) => {
  const standin = launchStandin(s, `${serviceOrigin}/me`);
  const [window] = await s.waitForWindows(standin);
  await waitFor(async () => (await s.managedWindows()).includes(window), { what: 'openbox to manage the window' });
  await s.requestClose(window);
  assert.equal((await standin.waitForExit()).code, 0);
});

// A test that cannot run fails the run: a client that ends at once, or a program a test needs that
// is missing. Only KELMO_ALLOW_SKIP=1, which the test command never sets, turns them into skips.
test('a client that cannot start and a missing program fail, unless skips are allowed', { timeout: 60_000 }, () => {
  const dir = fs.mkdtempSync(path.join(config.runDir, 'unusable-'));
  const childConfig = path.join(dir, 'config.json');
  fs.writeFileSync(childConfig, JSON.stringify({ ...config, runDir: dir, clientPath: '/bin/false' }));
  const needs = path.join(dir, 'needs.test.mjs');
  fs.writeFileSync(needs, `import { e2eTest } from ${JSON.stringify(new URL('./lib/index.mjs', import.meta.url).href)};\n`
    + "e2eTest('needs a program', { needs: ['kelmo-e2e-no-such-program'] }, async () => {});\n");
  const clientFile = fileURLToPath(new URL('./tray_missing.test.mjs', import.meta.url));
  const cases = [
    { file: clientFile, allow: false, code: 1, text: 'client not usable: /bin/false ends' },
    { file: clientFile, allow: true, code: 0, text: 'ℹ skipped 1' },
    { file: needs, allow: false, code: 1, text: 'missing kelmo-e2e-no-such-program on PATH' },
    { file: needs, allow: true, code: 0, text: 'ℹ skipped 1' },
  ];
  for (const c of cases) {
    // A run of its own, not a subtest of this one.
    const { NODE_TEST_CONTEXT, KELMO_ALLOW_SKIP, ...env } = process.env;
    const r = spawnSync('node', ['--test', '--test-reporter=spec', c.file], {
      encoding: 'utf8', env: { ...env, KELMO_E2E_CONFIG: childConfig, ...(c.allow ? { KELMO_ALLOW_SKIP: '1' } : {}) },
    });
    const what = `${path.basename(c.file)}, skips ${c.allow ? '' : 'not '}allowed`;
    assert.equal(r.status, c.code, `${what}:\n${r.stdout}${r.stderr}`);
    assert.ok(`${r.stdout}${r.stderr}`.includes(c.text), `${what}: no "${c.text}" in\n${r.stdout}${r.stderr}`);
  }
});
