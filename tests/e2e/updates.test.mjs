// Self-updates on the real binary: a client built with this run's own updater key (run.sh builds
// it, lib/updates-build.mjs), APPIMAGE naming a throw-away program, and the fake service publishing
// a manifest and a package signed by the real minisign. The "new program" records how it was
// started, so the relaunch can be checked.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { clientSkip, e2eTest, serviceOrigin, sleep, startClient, waitFor } from './lib/index.mjs';

const skip = await clientSkip();

const VERSION = '0.5.0';
const PACKAGE_PATH = `/download/Kelmo-${VERSION}.AppImage`;
const ARCH = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i686', arm: 'armv7' }[process.arch];
const CHECK_EVENT = 'kelmo-desktop-update-check';
const READY_EVENT = 'kelmo-desktop-update';

// The client built with the run's key: {client, secretKey}. Fails the test when run.sh could not
// build it.
function updatesBuild() {
  if (process.env.KELMO_E2E_UPDATES_ERROR) throw new Error(process.env.KELMO_E2E_UPDATES_ERROR);
  const file = process.env.KELMO_E2E_UPDATES;
  if (!file) throw new Error('KELMO_E2E_UPDATES is not set: run the e2e tests through tests/e2e/run.sh');
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// The new program: records its argument count, its arguments and its working directory, and
// counts its starts.
function newProgram(record) {
  return `#!/bin/sh
# Kelmo ${VERSION}, a test package
echo started >> '${record}.starts'
{ printf '%s\\n' "$#"; for a in "$@"; do printf '%s\\n' "$a"; done; pwd; } > '${record}.tmp'
mv '${record}.tmp' '${record}'
`;
}

// Publishes VERSION on the service. `pkg`: 'good', 'tampered' (signed, then one byte changed),
// 404, or 'slow' (held until `release.open()`); `manifest`: 'json', 'not-json' or 'unreachable'
// (the connection is dropped). Returns what was published and the old program APPIMAGE names.
function publish(s, { version = VERSION, pkg = 'good', manifest = 'json' } = {}) {
  const { secretKey } = updatesBuild();
  const dir = path.join(s.dir, 'release');
  fs.mkdirSync(dir, { recursive: true });
  const record = path.join(s.dir, 'relaunched');
  const file = path.join(dir, `Kelmo-${version}.AppImage`);
  fs.writeFileSync(file, newProgram(record), { mode: 0o755 });
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', `Kelmo ${version}`],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  const signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  const bytes = fs.readFileSync(file);
  const served = Buffer.from(bytes);
  if (pkg === 'tampered') served[served.length - 2] ^= 1;

  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  s.service.route('GET', PACKAGE_PATH, async (req, res) => {
    if (pkg === 404) return res.writeHead(404).end('not found');
    if (pkg === 'slow') await opened;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': served.length }).end(served);
  });
  const body = { version, notes: 'Test release', pub_date: '2026-12-30T00:00:00Z',
    platforms: { [`linux-${ARCH}-appimage`]: { url: `${serviceOrigin}${PACKAGE_PATH}`, signature } } };
  s.service.route('GET', '/download/latest.json', (req, res) => {
    if (manifest === 'unreachable') return res.socket.destroy();
    if (manifest === 'not-json') return res.writeHead(200, { 'content-type': 'text/html' }).end('<html>maintenance</html>');
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
  });

  const appimage = path.join(s.dir, 'Kelmo.AppImage');
  const old = '#!/bin/sh\necho "old Kelmo"\n';
  fs.writeFileSync(appimage, old, { mode: 0o755 });
  return { bytes, old, appimage, record, open };
}

// The client built with the run's key, running "from" the throw-away AppImage.
function startUpdatesClient(s, release, env = {}) {
  return startClient(s, { binary: updatesBuild().client,
    env: { APPIMAGE: release.appimage, ...env } });
}

// The update events from index `since` on, in the page's order (reports can overtake each other).
const updateEvents = (page, since = 0) => page.events.items.slice(since)
  .filter((e) => e.name.startsWith('kelmo-desktop-update')).sort((a, b) => a.seq - b.seq).map((e) => [e.name, e.detail]);
const updateRequests = (s, since = 0) => s.service.requests.items.slice(since).filter((r) => r.path.startsWith('/download/'));

async function trayTitle(item, title) {
  return waitFor(async () => (await item.properties()).Title === title, { what: `the tray title "${title}"` });
}

e2eTest('an update found at start is downloaded, announced, installed, and the new program started', {
  skip, timeout: 150_000, needs: ['minisign'], session: { tray: true },
}, async (s) => {
  const release = publish(s);
  const launched = Date.now();
  const { client, page } = await startUpdatesClient(s, release);
  const item = await s.tray.waitForItem();

  const downloading = await page.waitForEvent(CHECK_EVENT, { timeout: 60_000 });
  assert.deepEqual(downloading.detail, { state: 'downloading', version: VERSION });
  assert.ok(downloading.time - launched >= 8000, `the first check came ${downloading.time - launched} ms after the start`);
  const ready = await page.waitForEvent(READY_EVENT, { timeout: 60_000 });
  assert.deepEqual(ready.detail, { version: VERSION });
  assert.deepEqual(ready.desktop.value, { version: '0.4.0', platform: 'linux', update: { version: VERSION } });
  assert.equal(updateRequests(s).length, 2);

  // The tray: the item installs now, and the tooltip (the indicator's title) says so.
  await waitFor(async () => (await item.menu()).find((e) => e.label === `Restart to update (${VERSION})` && e.enabled),
    { what: 'the tray item "Restart to update"' });
  await trayTitle(item, `Kelmo — update ${VERSION} ready`);

  // update_status answers and announces once more; update_check answers at once, asking nothing.
  let since = page.events.length;
  assert.deepEqual(await page.invoke('update_status'), { ok: true, value: VERSION });
  const again = await page.waitForEvent(READY_EVENT, { since });
  assert.deepEqual(again.detail, { version: VERSION });
  const requests = s.service.requests.length;
  since = page.events.length;
  assert.deepEqual(await page.invoke('update_check'), { ok: true, value: { state: 'ready', version: VERSION } });
  assert.deepEqual(updateRequests(s, requests), []);
  await sleep(1000);
  assert.deepEqual(updateEvents(page, since), []);

  // Two installs in quick succession: the first installs and exits, the second finds nothing to
  // install. (Neither answer reaches the page: the process ends under it.)
  page.eval(`window.__KELMO_IPC__.invoke('update_install');
    window.__KELMO_IPC__.invoke('update_install');
    return null;`).catch(() => {});
  assert.deepEqual(await client.waitForExit({ timeout: 30_000 }), { code: 0, signal: null });
  assert.deepEqual(fs.readFileSync(release.appimage), release.bytes);
  assert.equal(fs.statSync(release.appimage).mode & 0o777, 0o755);
  await waitFor(() => fs.existsSync(release.record), { what: 'the new program to start' });
  assert.equal(fs.readFileSync(release.record, 'utf8'), `1\n--after-update\n${s.home}\n`);
  await sleep(2000);
  // Installed and started once.
  assert.equal(fs.readFileSync(`${release.record}.starts`, 'utf8'), 'started\n');
});

e2eTest('the tray item installs a pending update; an install error is printed and the program goes on', {
  skip, timeout: 150_000, needs: ['minisign'], session: { tray: true },
}, async (s) => {
  const release = publish(s);
  // A folder where the AppImage should be: the first install cannot replace it.
  fs.rmSync(release.appimage);
  fs.mkdirSync(release.appimage);
  const { client, page } = await startUpdatesClient(s, release);
  const item = await s.tray.waitForItem();
  await page.waitForEvent(READY_EVENT, { timeout: 60_000 });
  await waitFor(async () => (await item.menu()).find((e) => e.label === `Restart to update (${VERSION})`),
    { what: 'the tray item "Restart to update"' });

  await item.click(`Restart to update (${VERSION})`);
  const line = await client.waitForLine(/^\[kelmo\] update: ./, { stream: 'stderr' });
  assert.ok(client.running, 'the client ended after a failed install');
  assert.deepEqual(await page.invoke('update_status'), { ok: true, value: null });
  assert.ok(fs.statSync(release.appimage).isDirectory(), line);

  // Nothing is pending now, so the item checks again, and the download is ready once more.
  fs.rmdirSync(release.appimage);
  fs.writeFileSync(release.appimage, release.old, { mode: 0o755 });
  const since = page.events.length;
  await item.click(`Restart to update (${VERSION})`);
  await page.waitForEvent(READY_EVENT, { since, timeout: 60_000 });
  assert.deepEqual(updateEvents(page, since), [
    [CHECK_EVENT, { state: 'checking', version: null }],
    [CHECK_EVENT, { state: 'downloading', version: VERSION }],
    [READY_EVENT, { version: VERSION }],
  ]);
  await item.click(`Restart to update (${VERSION})`);
  assert.deepEqual(await client.waitForExit({ timeout: 30_000 }), { code: 0, signal: null });
  assert.deepEqual(fs.readFileSync(release.appimage), release.bytes);
  await waitFor(() => fs.existsSync(release.record), { what: 'the new program to start' });
  assert.equal(fs.readFileSync(release.record, 'utf8'), `1\n--after-update\n${s.home}\n`);
});

const FAILURES = [
  ['a tampered package', { pkg: 'tampered' }, true],
  ['a package answering 404', { pkg: 404 }, true],
  ['an unreachable manifest', { manifest: 'unreachable' }, false],
  ['a manifest that is not JSON', { manifest: 'not-json' }, false],
];

for (const [what, options, downloads] of FAILURES) {
  e2eTest(`${what}: nothing is pending, the AppImage is untouched, the error goes to standard error`, {
    skip, timeout: 120_000, needs: ['minisign'],
  }, async (s) => {
    const release = publish(s, options);
    const { client, page } = await startUpdatesClient(s, release);
    const line = await client.waitForLine(/^\[kelmo\] update check: ./, { stream: 'stderr', timeout: 60_000 });
    const text = line.slice('[kelmo] update check: '.length);
    if (options.pkg === 404) assert.match(text, /404/);

    assert.deepEqual(await page.invoke('update_status'), { ok: true, value: null });
    assert.equal(fs.readFileSync(release.appimage, 'utf8'), release.old);
    assert.deepEqual(updateEvents(page),
      downloads ? [[CHECK_EVENT, { state: 'downloading', version: VERSION }]] : []);
    // The page's own check fails the same way, with the same text.
    assert.deepEqual(await page.invoke('update_check', {}, { timeout: 30_000 }), { ok: false, error: text, errorType: 'string' });
    assert.equal(fs.readFileSync(release.appimage, 'utf8'), release.old);
    assert.ok(!fs.existsSync(release.record), 'a program was started');
  });
}

e2eTest('a tray check while the background check downloads fails with "Already checking for updates."', {
  skip, timeout: 120_000, needs: ['minisign'], session: { tray: true },
}, async (s) => {
  const release = publish(s, { pkg: 'slow' });
  const { client, page } = await startUpdatesClient(s, release);
  const item = await s.tray.waitForItem();
  await s.service.waitForRequest({ path: PACKAGE_PATH }, { timeout: 60_000 });

  const since = page.events.length;
  await item.click('Check for updates');
  const checking = await page.waitForEvent(CHECK_EVENT, { since, match: (e) => e.detail.state === 'checking' });
  const failed = await page.waitForEvent(CHECK_EVENT, { since, match: (e) => e.detail.state === 'error' });
  assert.deepEqual([checking.detail, failed.detail], [{ state: 'checking', version: null }, { state: 'error', version: null }]);
  assert.ok(checking.seq < failed.seq, 'the page got "error" before "checking"');
  await client.waitForLine('[kelmo] update check: Already checking for updates.', { stream: 'stderr' });
  await trayTitle(item, 'Kelmo');

  // The background download goes on and ends as usual.
  release.open();
  await page.waitForEvent(READY_EVENT, { timeout: 30_000 });
  await trayTitle(item, `Kelmo — update ${VERSION} ready`);
});

e2eTest('a tray check with nothing newer says "checking", then "latest"; the title reads "Kelmo — up to date"', {
  skip, timeout: 120_000, needs: ['minisign'], session: { tray: true },
}, async (s) => {
  const release = publish(s, { version: '0.4.0' });
  const { page } = await startUpdatesClient(s, release);
  const item = await s.tray.waitForItem();
  // Past the background check: the page's own check gets through once that one has ended.
  await s.service.waitForRequest({ path: '/download/latest.json' }, { timeout: 60_000 });
  await waitFor(async () => {
    const answer = await page.invoke('update_check');
    if (answer.ok) return answer;
    assert.equal(answer.error, 'Already checking for updates.');
  }, { timeout: 30_000, interval: 200, what: 'the background check to end' }).then((answer) => {
    assert.deepEqual(answer, { ok: true, value: { state: 'latest' } });
  });

  const since = page.events.length;
  await item.click('Check for updates');
  await page.waitForEvent(CHECK_EVENT, { since, match: (e) => e.detail.state === 'latest' });
  assert.deepEqual(updateEvents(page, since), [
    [CHECK_EVENT, { state: 'checking', version: null }],
    [CHECK_EVENT, { state: 'latest', version: null }],
  ]);
  await trayTitle(item, 'Kelmo — up to date');
  assert.equal(fs.readFileSync(release.appimage, 'utf8'), release.old);
});

e2eTest('without APPIMAGE updates are unsupported and nothing asks the service', {
  skip, timeout: 90_000,
}, async (s) => {
  s.service.route('GET', '/download/latest.json', { json: { version: VERSION, platforms: {} } });
  const launched = Date.now();
  const { page } = await startClient(s);
  assert.deepEqual(await page.invoke('update_check'), { ok: true, value: { state: 'unsupported' } });
  assert.deepEqual(await page.invoke('update_status'), { ok: true, value: null });
  assert.deepEqual(await page.invoke('update_install'), { ok: false, error: 'No update is ready.', errorType: 'string' });
  // Well past the time of a first background check.
  await sleep(Math.max(0, launched + 14_000 - Date.now()));
  assert.deepEqual(updateRequests(s), []);
  assert.deepEqual(updateEvents(page), []);
});
