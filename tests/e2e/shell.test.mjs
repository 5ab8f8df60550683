// The client's shell as a user meets it: the start page moves on to the service, the injected
// desktop object, which navigations load inside the window and which go to the desktop's
// browser, and what becomes of requests for new windows.
import assert from 'node:assert/strict';

import { clientSkip, config, e2eTest, serviceOrigin, sleep, startClient } from './lib/index.mjs';

const skip = await clientSkip();
const names = config.names;
const DESKTOP = { type: 'object', plain: true, keys: ['version', 'platform'], value: { version: '0.4.0', platform: 'linux' } };

for (const status of [200, 500]) {
  e2eTest(`the start page moves on to /me once the service answers ${status}`, { skip }, async (s) => {
    s.service.authStatus = { status, json: { authenticated: false } };
    const { page } = await startClient(s);
    const probe = await s.service.waitForRequest({ path: '/api/auth/status' });
    assert.equal(probe.scheme, 'https');
    assert.equal(probe.host, names.serviceHost);
    const me = await s.service.waitForRequest({ path: '/me' });
    assert.ok(me.time >= probe.time);
    assert.equal(page.top, true);
    // The start page left no history entry: going back neither leaves /me nor probes again.
    const since = s.service.pages.length;
    const probes = s.service.requests.length;
    await page.back();
    assert.ok(await s.service.pages.none(() => true, { since, ms: 2000 }), 'going back loaded a page');
    assert.ok(await page.alive(), 'going back left /me');
    assert.ok(!s.service.requests.items.slice(probes).some((r) => r.path === '/api/auth/status'));
  });
}

e2eTest('the start page keeps probing while the service is down and moves on when it is up',
  { skip, timeout: 90_000, session: { service: { httpsPort: null } } }, async (s) => {
    const client = s.launch();
    await s.waitForWindows(client);
    await sleep(3000);
    assert.equal(s.service.pages.length, 0);
    await s.service.listenHttps(443);
    // The next probe starts 10 s after the failed one.
    const page = await s.service.waitForPage({ href: `${serviceOrigin}/me` }, { timeout: 30_000 });
    assert.deepEqual(page.atHead.desktop, DESKTOP);
  });

e2eTest('the desktop object is there before the first page script, after navigation and after reload', { skip }, async (s) => {
  const localPort = await s.service.listenHttp(0, '127.0.0.1');
  let { page } = await startClient(s);
  assert.deepEqual(page.atHead.desktop, DESKTOP);
  assert.deepEqual((await page.snapshot()).desktop, DESKTOP);

  // Pages of the service, of another admitted domain and of localhost all get it at load.
  for (const url of [`${serviceOrigin}/next?x=1`, `https://${names.subdomains[3]}/other`, `http://localhost:${localPort}/local`]) {
    const since = s.service.pages.length;
    await page.navigate(url);
    page = await s.service.waitForPage({ href: url, top: true }, { since });
    assert.deepEqual(page.atHead.desktop, DESKTOP, url);
  }

  // A reload makes a fresh object: a property the page added is gone.
  await page.eval('window.__KELMO_DESKTOP__.update = { version: "9.9.9" }');
  const reloaded = await page.reload();
  assert.deepEqual(reloaded.atHead.desktop, DESKTOP);

  // Main frame only: a frame does not get the object.
  const frame = await reloaded.iframe(`https://${names.subdomains[1]}/framed`);
  assert.deepEqual(frame.atHead.desktop, { type: 'undefined' });
});

// [URL, where it goes]. 'inside' loads in the window; 'outside' goes to the desktop's opener
// and the page stays; 'nowhere' neither loads nor is opened.
function navigationTable(localPorts) {
  const d = names.allowedDomains;
  return [
    [`https://${d[0]}/parent`, 'inside'],
    [`https://${names.subdomains.find((n) => n.endsWith(`.${d[0]}`))}/sub`, 'inside'],
    [`https://deep.sub.${d[0]}/deep`, 'inside'],
    ...d.slice(1).map((domain) => [`https://${domain}/allowed`, 'inside']),
    [`https://www.${d.at(-1)}/www`, 'inside'],
    [`http://${names.serviceHost}/plain-http`, 'inside'],
    ...localPorts.map((port) => [`http://localhost:${port}/local`, 'inside']),
    ...names.lookAlikes.map((host) => [`https://${host}/look-alike`, 'outside']),
    [`https://${names.foreign[0]}/foreign?q=1#frag`, 'outside'],
    [`http://${names.foreign[0]}/foreign-http`, 'outside'],
    ['mailto:someone@example.invalid?subject=hi', 'outside'],
    // Only web and mail links go to the desktop: a page must not start any registered handler.
    ['steam://rungameid/440', 'nowhere'],
    // The engine refuses a web page's navigation to a local file before any policy is asked.
    ['file:///etc/hostname', 'nowhere'],
  ];
}

e2eTest('navigation loads admitted hosts inside and hands everything else to the desktop', { skip, timeout: 120_000 }, async (s) => {
  const localPorts = [await s.service.listenHttp(0, '127.0.0.1'), await s.service.listenHttp(0, '127.0.0.1')];
  let { page } = await startClient(s);
  for (const [url, where] of navigationTable(localPorts)) {
    const since = s.service.pages.length;
    const requests = s.service.requests.length;
    const opened = s.opener.urls().length;
    await page.navigate(url);
    if (where === 'inside') {
      page = await s.service.waitForPage({ href: url, top: true }, { since });
      assert.deepEqual(page.atHead.desktop, DESKTOP, url);
      continue;
    }
    if (where === 'outside') await s.opener.waitFor(url, { since: opened });
    else assert.ok(await s.opener.none(undefined, { since: opened }), `${url} reached the opener`);
    assert.ok(await page.alive(), `${url}: the page did not stay`);
    assert.ok(!s.service.requests.items.slice(requests).some((r) => r.url === url), `${url} was requested`);
  }
  assert.deepEqual(s.opener.urls(), navigationTable(localPorts).filter(([, w]) => w === 'outside').map(([u]) => u));
});

// [URL, opened outside] for requests of a new window.
const NEW_WINDOW_TABLE = [
  [`${serviceOrigin}/new-window`, true],
  [`https://${names.foreign[0]}/new-window`, true],
  [`http://${names.foreign[0]}/new-window`, true],
  ['mailto:someone@example.invalid', true],
  ['tel:+15550100', false],
  ['about:blank', false],
];

e2eTest('window.open in a user gesture opens http, https and mailto outside and never a window', { skip }, async (s) => {
  const { client, window, page } = await startClient(s);
  const windows = await s.windows(client.pid);
  for (const [url, outside] of NEW_WINDOW_TABLE) {
    const since = s.service.pages.length;
    const opened = s.opener.urls().length;
    const id = await page.arm(url, { via: 'open' });
    await s.click(window);
    const fired = await page.fired.next((f) => f.id === id);
    assert.equal(fired.opened, false, `${url}: window.open returned a window`);
    if (outside) await s.opener.waitFor(url, { since: opened });
    else assert.ok(await s.opener.none(undefined, { since: opened, ms: 1000 }), `${url} reached the opener`);
    assert.ok(await s.service.pages.none((p) => p.href === url, { since, ms: 500 }), `${url} loaded`);
    assert.deepEqual(await s.windows(client.pid), windows, `${url} made a window`);
    assert.ok(await page.alive(), `${url}: the page did not stay`);
  }
  assert.deepEqual(s.opener.urls(), NEW_WINDOW_TABLE.filter(([, o]) => o).map(([u]) => u));
});

e2eTest('links with target _blank and script pop-ups never make a window or leave the page', { skip }, async (s) => {
  const { client, window, page } = await startClient(s);
  const windows = await s.windows(client.pid);
  // Whether a clicked _blank link reaches the desktop's browser is left to the link-click
  // handling; a window or a load inside never follows.
  for (const [url] of NEW_WINDOW_TABLE) {
    const since = s.service.pages.length;
    const id = await page.arm(url, { via: 'link' });
    await s.click(window);
    await page.fired.next((f) => f.id === id);
    await page.click(url); // the same link clicked by script
    assert.deepEqual(await page.open(url), { opened: false });
    assert.ok(await s.service.pages.none((p) => p.href === url, { since, ms: 1000 }), `${url} loaded`);
    assert.deepEqual(await s.windows(client.pid), windows, `${url} made a window`);
    assert.ok(await page.alive(), `${url}: the page did not stay`);
  }
});

// Frame navigations the window does not admit, started in the ways a page can start them: each
// is refused, and none reaches the desktop's browser or the host it names.
e2eTest('a frame that may not load is blocked and opens nothing outside; the page stays whole', { skip, timeout: 90_000 }, async (s) => {
  let { page } = await startClient(s);
  const foreign = names.foreign[0];
  const targets = [`https://${foreign}/frame`, `http://${foreign}/frame-http`, `https://${names.lookAlikes[0]}/frame`,
    'mailto:someone@example.invalid', 'tel:+15550100'];
  const requests = s.service.requests.length;
  // A frame that may load, to be navigated: by its element, by the parent through its window, and
  // by its own script.
  const framed = await page.iframe(`https://${names.allowedDomains[2]}/framed`);
  const outcome = await page.eval(`
    const targets = ${JSON.stringify(targets)};
    const frames = [];
    for (const url of targets) {
      const f = document.createElement('iframe');
      f.src = url;
      document.body.appendChild(f);
      frames.push(f);
    }
    const own = [...document.querySelectorAll('iframe')].find((f) => f.src.includes('/framed'));
    for (const url of targets) {
      own.src = url;
      own.contentWindow.location = url;
      frames[0].src = url;
    }
    await new Promise((resolve) => setTimeout(resolve, 1500));
    return { frames: document.querySelectorAll('iframe').length, href: location.href };`);
  await framed.eval(`setTimeout(() => { location.href = ${JSON.stringify(targets[0] + '/self')}; }, 0); return null;`)
    .catch(() => {});
  assert.ok(await s.opener.none(undefined, { ms: 2000 }), `opened: ${s.opener.urls()}`);
  assert.ok(!s.service.requests.items.slice(requests).some((r) => r.host === foreign || names.lookAlikes.includes(r.host)),
    'a refused frame was requested');
  assert.deepEqual(outcome, { frames: targets.length + 1, href: `${serviceOrigin}/me` });
  assert.ok(await page.alive(), 'the page did not stay');
  assert.deepEqual(await page.invoke('detect_icon', { key: 'k' }), { ok: true, value: null });
  // The main frame keeps its behaviour: the same URL goes to the desktop's browser.
  await page.navigate(targets[0]);
  await s.opener.waitFor(targets[0]);
  assert.ok(await page.alive(), 'the page did not stay after the main frame was refused');
  assert.deepEqual(s.opener.urls(), [targets[0]]);
});
