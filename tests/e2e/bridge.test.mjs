// Who may invoke the client's commands through window.__KELMO_IPC__.invoke: pages of the service
// origin in the main window, and nobody else — not other admitted pages, not a frame of another
// origin inside a service page, not a request made by hand — and only the client's own commands;
// what the commands answer, byte for byte; page events while the window is hidden; and links that
// the page's link-click handling sends to the system browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import util from 'node:util';

import { clientSkip, config, e2eTest, serviceOrigin, startClient, waitFor } from './lib/index.mjs';

const skip = await clientSkip();
const names = config.names;

const refusal = (command) => ({ ok: false, error: `Command ${command} not allowed by ACL`, errorType: 'string' });

// `update_status` is admitted and, with nothing pending, answers null: the handler's answer shows
// that the call passed the authority and came back through the transport intact.
function assertAdmitted(answer, what) {
  assert.deepEqual(answer, { ok: true, value: null }, what);
}

e2eTest('the service origin may invoke the client\'s commands and nothing else', { skip }, async (s) => {
  let { page } = await startClient(s);
  assert.equal(page.atHead.ipc.invoke, 'function');
  assertAdmitted(await page.invoke('update_status', {}), '/me');
  for (const command of ['no_such_command', 'Update_status', 'update_status ', 'plugin:event|listen', 'plugin:opener|open_path']) {
    assert.deepEqual(await page.invoke(command, {}), refusal(command), command);
  }
  // Any path, query and fragment of the service origin.
  const url = `${serviceOrigin}/rooms/7?tab=voice#top`;
  const since = s.service.pages.length;
  await page.navigate(url);
  page = await s.service.waitForPage({ href: url, top: true }, { since });
  assertAdmitted(await page.invoke('update_status', {}), url);
});

e2eTest('other admitted pages and frames of other origins are refused', { skip, timeout: 90_000 }, async (s) => {
  let { page } = await startClient(s);
  const me = page;
  // Frames inside the service page: another origin, and the service host's own subdomain.
  for (const url of [`https://${names.subdomains[2]}/framed`, `https://sub.${names.serviceHost}/framed`]) {
    const frame = await me.iframe(url);
    assert.deepEqual(await frame.invoke('update_status', {}), refusal('update_status'), `frame ${url}`);
  }
  // The service page itself still may, next to those frames.
  assertAdmitted(await me.invoke('update_status', {}), '/me beside foreign frames');

  // Top-level pages that load inside the window but are not the service origin.
  const parent = names.allowedDomains[0];
  for (const url of [`http://${names.serviceHost}/plain`, `https://sub.${parent}/sub`, `https://${parent}/parent`,
    `https://${names.allowedDomains[3]}/other`]) {
    const since = s.service.pages.length;
    await page.navigate(url);
    page = await s.service.waitForPage({ href: url, top: true }, { since });
    for (const command of ['update_status', 'detect_set_list']) {
      assert.deepEqual(await page.invoke(command, { items: [] }), refusal(command), `${command} from ${url}`);
    }
  }
});

// ---- answers, exact to the byte ----

const answered = (value) => ({ ok: true, value });
const failed = (error) => ({ ok: false, error, errorType: 'string' });
// A hand-made request's answer: the transport's status and its JSON body.
const rawRefusal = (command) => ({ status: 400, text: JSON.stringify(`Command ${command} not allowed by ACL`) });

async function goTo(s, page, url) {
  const since = s.service.pages.length;
  await page.navigate(url);
  return s.service.waitForPage({ href: url, top: true }, { since });
}

// A fetch to the command scheme from the page, made by hand: {status, text}, or {threw}. `doc`
// undefined leaves the page-side script's `doc` parameter out.
function rawCall(page, { command = 'detect_icon', doc, method = 'POST', body = '{"key":"k"}' } = {}) {
  return page.eval(`
    let url = 'kelmo-ipc://localhost/' + encodeURIComponent(${JSON.stringify(command)});
    const doc = ${JSON.stringify(doc ?? null)};
    if (doc !== null) url += '?doc=' + encodeURIComponent(doc);
    const init = { method: ${JSON.stringify(method)}, cache: 'no-store' };
    if (init.method === 'POST') init.body = ${JSON.stringify(body)};
    try {
      const r = await fetch(url, init);
      return { status: r.status, text: await r.text() };
    } catch (e) {
      return { threw: String(e) };
    }`);
}

e2eTest('detect_set_list and detect_icon run from any page of the service origin', { skip }, async (s) => {
  let { page } = await startClient(s);
  for (const url of [`${serviceOrigin}/me`, `${serviceOrigin}/a/b?x=1#f`, `${serviceOrigin}/`]) {
    if (page.href !== url) page = await goTo(s, page, url);
    assert.deepEqual(await page.invoke('detect_icon', { key: 'steam:570' }), answered(null), `detect_icon at ${url}`);
    assert.deepEqual(await page.invoke('detect_set_list', { items: [] }), answered(null), `detect_set_list at ${url}`);
  }
});

// Runs in a document inside the service page: invokes detect_icon through the document's own
// window.__KELMO_IPC__ and, given `forgedDoc`, by hand with that document URL; posts the answers
// to the parent.
function frameProbe(forgedDoc) {
  (async () => {
    const out = { href: location.href };
    try {
      out.own = { ok: true, value: await window.__KELMO_IPC__.invoke('detect_icon', { key: 'k' }) };
    } catch (e) {
      out.own = { ok: false, error: e, errorType: typeof e };
    }
    if (forgedDoc) {
      try {
        const r = await fetch(`kelmo-ipc://localhost/detect_icon?doc=${encodeURIComponent(forgedDoc)}`,
          { method: 'POST', body: '{"key":"k"}' });
        out.forged = { status: r.status, text: await r.text() };
      } catch (e) {
        out.forged = { threw: String(e) };
      }
    }
    parent.postMessage(JSON.stringify(out), '*');
  })();
}

// Adds a frame of `kind` to the page, runs frameProbe in it and resolves with what it posted.
function probeFrame(page, kind, forgedDoc) {
  const script = `(${frameProbe})(${JSON.stringify(forgedDoc ?? null)})`;
  const html = `<!doctype html><p>${kind}</p><script>${script}</script>`;
  return page.eval(`
    const kind = ${JSON.stringify(kind)}, html = ${JSON.stringify(html)}, script = ${JSON.stringify(script)};
    const f = document.createElement('iframe');
    const posted = new Promise((resolve, reject) => {
      window.addEventListener('message', (e) => { if (e.source === f.contentWindow) resolve(JSON.parse(e.data)); });
      setTimeout(() => reject(new Error(kind + ': the frame posted nothing')), 8000);
    });
    if (kind === 'srcdoc' || kind === 'sandboxed srcdoc') f.srcdoc = html;
    if (kind === 'sandboxed srcdoc') f.sandbox = 'allow-scripts';
    if (kind === 'blob') f.src = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
    if (kind === 'data') f.src = 'data:text/html,' + encodeURIComponent(html);
    document.body.appendChild(f);
    if (kind === 'about:blank') f.contentWindow.eval(script);
    return await posted;`, { timeout: 15_000 });
}

e2eTest('documents inside a service page that are not the service page are refused', { skip, timeout: 90_000 }, async (s) => {
  const { page } = await startClient(s);
  const me = `${serviceOrigin}/me`;
  // Documents of the service page's own making. The same-origin ones (about:blank, srcdoc, blob:)
  // carry the service's Origin, so only their document URL tells them apart; the engine gives no
  // more. Their script can reach the parent's own invoke anyway, so that is no wider right.
  for (const kind of ['about:blank', 'srcdoc', 'blob']) {
    const got = await probeFrame(page, kind);
    assert.deepEqual(got.own, refusal('detect_icon'), `${kind} (${got.href})`);
  }
  // Opaque origins: a claimed service document does not help them either.
  for (const kind of ['data', 'sandboxed srcdoc']) {
    const got = await probeFrame(page, kind, me);
    assert.deepEqual(got.own, refusal('detect_icon'), kind);
    assert.deepEqual(got.forged, rawRefusal('detect_icon'), `${kind}, claiming ${me}`);
  }
  // Frames of other origins, whether an allowed domain or the service host's own subdomain.
  for (const url of [`https://${names.allowedDomains[2]}/framed`, `https://sub.${names.serviceHost}/framed`]) {
    const frame = await page.iframe(url);
    assert.deepEqual(await frame.invoke('detect_icon', { key: 'k' }), refusal('detect_icon'), url);
    assert.deepEqual(await rawCall(frame, { doc: me }), rawRefusal('detect_icon'), `${url}, claiming ${me}`);
    assert.deepEqual(await rawCall(frame, { doc: frame.href }), rawRefusal('detect_icon'), `${url} by hand`);
  }
  assert.deepEqual(await page.invoke('detect_icon', { key: 'k' }), answered(null), 'the service page beside them');
});

e2eTest('pages of other origins are refused and cannot borrow the service page\'s URL', { skip, timeout: 90_000 }, async (s) => {
  let { page } = await startClient(s);
  const opened = s.opener.urls().length;
  const parent = names.allowedDomains[0];
  for (const url of [`http://${names.serviceHost}/plain`, `https://sub.${names.serviceHost}/sub`,
    `https://${parent}/parent`, `https://${names.allowedDomains.at(-1)}/other`]) {
    page = await goTo(s, page, url);
    assert.deepEqual(await page.invoke('detect_icon', { key: 'k' }), refusal('detect_icon'), url);
    assert.deepEqual(await page.invoke('plugin:opener|open_url', { url: 'https://elsewhere.test/' }),
      refusal('plugin:opener|open_url'), `open_url from ${url}`);
    for (const doc of [`${serviceOrigin}/me`, `${serviceOrigin}/`, 'kelmo://localhost/index.html']) {
      assert.deepEqual(await rawCall(page, { doc }), rawRefusal('detect_icon'), `${url} claiming ${doc}`);
    }
  }
  assert.ok(await s.opener.none(undefined, { since: opened, ms: 500 }), 'something was opened');
});

// Texts of calls the service page makes that are not the application's commands, or that reach no
// handler. `oneOf`: screen_start and screen_sources are admitted but not yet registered; once they
// are, their argument errors answer instead.
const NAME_TABLE = [
  ...['plugin:event|listen', 'plugin:event|emit', 'plugin:event|unlisten', 'plugin:window|close',
    'plugin:window|show', 'plugin:webview|create_webview_window', 'plugin:app|version', 'plugin:path|resolve_directory',
    'plugin:tray|new', 'plugin:menu|new', 'plugin:updater|check', 'plugin:updater|download_and_install',
    'plugin:opener|open_path', 'plugin:opener|reveal_item_in_dir', 'plugin:window-state|save_window_state',
    'plugin:window-state|restore_state', 'DETECT_ICON', 'detect_icon\t', 'x/../detect_icon', 'detect_icon?key=k',
    'no_such_command', ''].map((name) => [name, { event: 'kelmo-desktop-game', path: '/etc/hostname' }, [refusal(name)]]),
  ['screen_start', {}, [failed('Command screen_start not found'),
    failed('invalid args `opts` for command `screen_start`: command screen_start missing required key opts')]],
  ['screen_sources', { thumbs: 'yes' }, [failed('Command screen_sources not found'),
    failed('invalid args `thumbs` for command `screen_sources`: invalid type: string "yes", expected a boolean')]],
  // Admitted for the service's link clicks, but only for web, mail and telephone links.
  ['plugin:opener|open_url', { url: 'steam://rungameid/440' }, [failed('Not allowed to open URL steam://rungameid/440')]],
  ['plugin:opener|open_url', { url: 'file:///etc/hostname' }, [failed('Not allowed to open URL file:///etc/hostname')]],
  ['plugin:opener|open_url', { url: 'javascript:alert(1)' }, [failed('Not allowed to open URL javascript:alert(1)')]],
];

e2eTest('the service page is answered by name for every command that is not one of its own', { skip }, async (s) => {
  const { page } = await startClient(s);
  for (const [name, args, oneOf] of NAME_TABLE) {
    const answer = await page.invoke(name, args);
    assert.ok(oneOf.some((expected) => util.isDeepStrictEqual(answer, expected)),
      `${JSON.stringify(name)}: ${JSON.stringify(answer)}, expected one of ${JSON.stringify(oneOf)}`);
  }
  assert.deepEqual(s.opener.urls(), []);
});

e2eTest('hand-made requests to the command scheme run nothing the page-side form would not', { skip }, async (s) => {
  const { page } = await startClient(s);
  const me = `${serviceOrigin}/me`;
  const missingKey = JSON.stringify('invalid args `key` for command `detect_icon`: command detect_icon missing required key key');
  const table = [
    // The page-side script's own form, for comparison.
    [{ doc: me }, { status: 200, text: 'null' }],
    [{ doc: me, method: 'GET' }, { status: 400, text: JSON.stringify('page commands are sent with POST') }],
    [{ method: 'GET' }, { status: 400, text: JSON.stringify('page commands are sent with POST') }],
    [{}, rawRefusal('detect_icon')],
    [{ doc: '' }, rawRefusal('detect_icon')],
    [{ doc: 'me' }, rawRefusal('detect_icon')],
    // A claimed document URL only narrows what the engine's Origin says.
    ...[`https://${names.allowedDomains[0]}/x`, `http://${names.serviceHost}/me`, `https://sub.${names.serviceHost}/me`,
      `${serviceOrigin}:8443/me`, `blob:${serviceOrigin}/0b2c`, 'about:srcdoc', 'kelmo://localhost/index.html']
      .map((doc) => [{ doc }, rawRefusal('detect_icon')]),
    // Arguments that are not an object are no arguments.
    [{ doc: me, body: 'key=k' }, { status: 400, text: missingKey }],
    [{ doc: me, body: '' }, { status: 400, text: missingKey }],
    [{ doc: me, body: '["k"]' }, { status: 400, text: missingKey }],
    [{ doc: me, command: 'plugin:opener|open_url', body: '{"url":"https://elsewhere.test/"}' }, { status: 200, text: 'null' }],
    [{ command: 'plugin:opener|open_url', body: '{"url":"https://elsewhere.test/raw"}' }, rawRefusal('plugin:opener|open_url')],
  ];
  for (const [request, expected] of table) {
    assert.deepEqual(await rawCall(page, request), expected, JSON.stringify(request));
  }
  // An image is a plain GET: no image, and nothing opened.
  const img = await page.eval(`
    const img = new Image();
    return await new Promise((resolve) => {
      img.onload = () => resolve('load');
      img.onerror = () => resolve('error');
      img.src = 'kelmo-ipc://localhost/plugin%3Aopener%7Copen_url?doc=' + encodeURIComponent(location.href);
    });`);
  assert.equal(img, 'error');
  assert.ok(await s.opener.none((u) => u !== 'https://elsewhere.test/', { ms: 500 }));
  assert.deepEqual(s.opener.urls(), ['https://elsewhere.test/']);
});

// [what, args of the call, expected answer]. The error texts are the bridge's, byte for byte.
const listError = (text) => failed(`invalid args \`items\` for command \`detect_set_list\`: ${text}`);
const iconError = (text) => failed(`invalid args \`key\` for command \`detect_icon\`: ${text}`);
const entry = (fields) => ({ items: [{ id: '1', name: 'n', kind: 'game', ...fields }] });
const ARGUMENT_TABLE = [
  ['detect_set_list', 'objects', { items: [{ id: '1', name: 'Game', kind: 'game', exe: ['game.exe'], path: ['steamapps/common/g'],
    prefix: ['game-'], steam: 570 }, { id: '2', name: 'App', kind: 'app' }] }, answered(null)],
  ['detect_set_list', 'empty list', { items: [] }, answered(null)],
  ['detect_set_list', 'array of 3', { items: [['1', 'n', 'game']] }, answered(null)],
  ['detect_set_list', 'array of 4', { items: [['1', 'n', 'game', ['a.exe']]] }, answered(null)],
  ['detect_set_list', 'array of 5', { items: [['1', 'n', 'game', [], ['p']]] }, answered(null)],
  ['detect_set_list', 'array of 6', { items: [['1', 'n', 'game', [], null, ['pre']]] }, answered(null)],
  ['detect_set_list', 'array of 7', { items: [['1', 'n', 'game', ['a'], ['p'], ['pre'], 4294967295]] }, answered(null)],
  ['detect_set_list', 'unknown key', entry({ icon: { a: [1] } }), answered(null)],
  ['detect_set_list', 'nulls for path, prefix, steam', entry({ path: null, prefix: null, steam: null }), answered(null)],
  ['detect_set_list', 'array of 2', { items: [['1', 'n']] }, listError('invalid length 2, expected struct Entry with 7 elements')],
  ['detect_set_list', 'array of 8', { items: [['1', 'n', 'game', [], null, null, null, null]] },
    listError('invalid length 8, expected fewer elements in array')],
  ['detect_set_list', 'missing id', { items: [{ name: 'n', kind: 'game' }] }, listError('missing field `id`')],
  ['detect_set_list', 'missing kind', { items: [{ id: '1', name: 'n' }] }, listError('missing field `kind`')],
  ['detect_set_list', 'exe null', entry({ exe: null }), listError('invalid type: null, expected a sequence')],
  ['detect_set_list', 'exe a text', entry({ exe: 'a.exe' }), listError('invalid type: string "a.exe", expected a sequence')],
  ['detect_set_list', 'steam -1', entry({ steam: -1 }), listError('invalid value: integer `-1`, expected u32')],
  ['detect_set_list', 'steam 4294967296', entry({ steam: 4294967296 }),
    listError('invalid value: integer `4294967296`, expected u32')],
  ['detect_set_list', 'steam 1.5', entry({ steam: 1.5 }), listError('invalid type: floating point `1.5`, expected u32')],
  ['detect_set_list', 'id a number', { items: [{ id: 1, name: 'n', kind: 'game' }] },
    listError('invalid type: integer `1`, expected a string')],
  ['detect_set_list', 'number element', { items: [5] }, listError('invalid type: integer `5`, expected struct Entry')],
  ['detect_set_list', 'text element', { items: ['abc'] }, listError('invalid type: string "abc", expected struct Entry')],
  ['detect_set_list', 'null element', { items: [null] }, listError('invalid type: null, expected struct Entry')],
  ['detect_set_list', 'one bad element', { items: [['1', 'n', 'game'], { id: '2', name: 'n' }] }, listError('missing field `kind`')],
  ['detect_set_list', 'items an object', { items: { id: '1', name: 'n', kind: 'game' } },
    listError('invalid type: map, expected a sequence')],
  ['detect_set_list', 'items null', { items: null }, listError('invalid type: null, expected a sequence')],
  ['detect_set_list', 'items missing', { list: [] },
    listError('command detect_set_list missing required key items')],
  ['detect_icon', 'a key', { key: 'steam:570' }, answered(null)],
  ['detect_icon', 'an empty key', { key: '' }, answered(null)],
  ['detect_icon', 'a key beyond ASCII', { key: 'spiel:“ü”—🎮' }, answered(null)],
  ['detect_icon', 'no key', {}, iconError('command detect_icon missing required key key')],
  ['detect_icon', 'no arguments at all', undefined, iconError('command detect_icon missing required key key')],
  ['detect_icon', 'a number', { key: 5 }, iconError('invalid type: integer `5`, expected a string')],
  ['detect_icon', 'null', { key: null }, iconError('invalid type: null, expected a string')],
];

// Page code: `n` known-games entries in array form, none of which matches a process.
const fillers = (n) => `Array.from({ length: ${n} }, (_, i) => ['f' + i, 'Filler', 'game', ['kelmo-e2e-filler-' + i]])`;

// detect_set_list with `items` built by page code (lists too long to send through the harness),
// answered as Page.invoke answers.
function setListBuilt(page, items) {
  return page.eval(`
    try { return { ok: true, value: await window.__KELMO_IPC__.invoke('detect_set_list', { items: ${items} }) }; }
    catch (e) { return { ok: false, error: e, errorType: typeof e }; }`, { timeout: 30_000 });
}

e2eTest('detect_set_list and detect_icon read their arguments with the bridge\'s exact texts', { skip }, async (s) => {
  const { page } = await startClient(s);
  for (const [command, what, args, expected] of ARGUMENT_TABLE) {
    assert.deepEqual(await page.invoke(command, args), expected, `${command}: ${what}`);
  }
  // Long lists: 20,000 are taken, 20,001 dropped; the answer is null either way.
  for (const n of [20_000, 20_001]) {
    assert.deepEqual(await setListBuilt(page, fillers(n)), answered(null), `${n} entries`);
  }
});

e2eTest('the known-games list takes 20,000 entries and drops 20,001, as game detection shows', { skip, timeout: 120_000 }, async (s) => {
  // A running "game" whose process name (its first argument's base name, lower-cased, no ".exe")
  // is unique to this run.
  const exe = `kelmoe2e${process.pid}`;
  s.spawn('game', 'bash', ['-c', `exec -a "/opt/Kelmo E2E/KelmoE2E${process.pid}.exe" sleep 600`]);
  const { page } = await startClient(s);
  const game = { id: 'e2e', name: 'E2E Game', kind: 'game' };
  const setList = async (items) => {
    assert.deepEqual(await setListBuilt(page, items), answered(null));
    return page.events.length;
  };
  // The next scans' events, from the first that surely began after the list was set.
  const laterScan = (since) => page.waitForEvent('kelmo-desktop-game', { since, timeout: 25_000 })
    .then((first) => page.waitForEvent('kelmo-desktop-game', { since: page.events.items.indexOf(first) + 1, timeout: 25_000 }));

  let since = await setList(JSON.stringify([{ ...game, exe: [exe] }]));
  await page.waitForEvent('kelmo-desktop-game', { since, timeout: 25_000, match: (e) => e.detail.game?.id === 'e2e' });

  since = await setList(fillers(20_001));
  assert.deepEqual((await laterScan(since)).detail, { game, app: null }, 'the 20,001 entries replaced the list');

  since = await setList(fillers(20_000));
  assert.deepEqual((await laterScan(since)).detail, { game: null, app: null }, 'the 20,000 entries were not taken');
});

// ---- long bodies ----

const MiB = 1 << 20;
// The longest arguments the client reads.
const LIMIT = 16 * MiB;
const tooLarge = JSON.stringify('the arguments of a page command may not be longer than 16 MiB');

// The client's resident memory now and at its peak since resetPeak, in bytes.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)[1]) * 1024;
  return { rss: kib('VmRSS'), peak: kib('VmHWM') };
}
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');

// POSTs the body that page code `body` builds to `command` by hand, as the page-side script would
// (with the document's URL): {status, text, bytes, ms}, ms from the request to its answer.
function postBuilt(page, command, body) {
  return page.eval(`
    const body = ${body};
    const url = 'kelmo-ipc://localhost/' + ${JSON.stringify(command)} + '?doc=' + encodeURIComponent(location.href);
    const t = performance.now();
    const r = await fetch(url, { method: 'POST', body, cache: 'no-store' });
    const text = await r.text();
    return { status: r.status, text, bytes: body.length, ms: Math.round(performance.now() - t) };`, { timeout: 60_000 });
}

// Page code: a known-games list of `n` entries as long as real ones get (long names, several
// executables, paths and prefixes, a Steam id), as the page-side script would send it.
const longList = (n) => `JSON.stringify({ items: Array.from({ length: ${n} }, (_, i) => ({
  id: String(1300000000000000000n + BigInt(i)), name: 'A Game With A Rather Long Name: Definitive Edition ' + i,
  kind: i % 5 ? 'game' : 'app',
  exe: ['game-' + i + '-win64-shipping.exe', 'game-' + i + '-launcher.exe', 'game' + i + '.x86_64', 'Game' + i + 'Helper.exe'],
  path: ['steamapps/common/A Game With A Rather Long Name ' + i, 'Epic Games/AGameWithARatherLongName' + i + '/Binaries/Win64'],
  prefix: ['agamewitharatherlong' + i], steam: 100000 + i })) })`;

e2eTest('a page command\'s body is read only once the call is admitted, and never beyond 16 MiB', { skip, timeout: 180_000 }, async (s, t) => {
  let { client, page } = await startClient(s);
  const missingItems = JSON.stringify('invalid args `items` for command `detect_set_list`: command detect_set_list missing required key items');
  // Exactly at the limit the body is read (only white space: no arguments); one byte more is refused.
  assert.deepEqual(await postBuilt(page, 'detect_set_list', `' '.repeat(${LIMIT})`).then(({ status, text }) => ({ status, text })),
    { status: 400, text: missingItems }, 'at the limit');
  assert.deepEqual(await postBuilt(page, 'detect_set_list', `' '.repeat(${LIMIT + 1})`).then(({ status, text }) => ({ status, text })),
    { status: 400, text: tooLarge }, 'one byte over');
  // The longest real argument fits with room to spare, and is taken.
  const list = await postBuilt(page, 'detect_set_list', longList(20_000));
  assert.deepEqual({ status: list.status, text: list.text }, { status: 200, text: 'null' }, '20,000 long entries');
  assert.ok(list.bytes < LIMIT / 2, `20,000 long entries take ${list.bytes} bytes`);
  t.diagnostic(`20,000 long entries: ${(list.bytes / MiB).toFixed(1)} MiB, answered in ${list.ms} ms`);

  // Bodies far over the limit: from the service page (refused for their length) and from a page
  // that may not call at all (refused for what it is), each in a client of its own so that no
  // memory kept from before hides what the body costs. The engine holds about two copies of a
  // body before the client sees it; the client adds none and parses nothing.
  const big = 128 * MiB;
  const cases = [
    ['the service page, white space', serviceOrigin + '/me', `' '.repeat(${big})`, tooLarge],
    ['the service page, a JSON array', serviceOrigin + '/me', `'[' + '1,'.repeat(${big / 2}) + '1]'`, tooLarge],
    ['a page that may not call', `https://${names.allowedDomains[0]}/x`, `' '.repeat(${big})`,
      JSON.stringify('Command detect_set_list not allowed by ACL')],
  ];
  for (const [from, url, body, text] of cases) {
    await client.stop();
    ({ client, page } = await startClient(s));
    if (page.href !== url) page = await goTo(s, page, url);
    const before = memory(client.pid);
    resetPeak(client.pid);
    const answer = await postBuilt(page, 'detect_set_list', body);
    const grown = memory(client.pid).peak - before.rss;
    assert.deepEqual({ status: answer.status, text: answer.text }, { status: 400, text }, from);
    t.diagnostic(`${from}: ${answer.bytes / MiB} MiB answered in ${answer.ms} ms; the client's peak grew by ${(grown / MiB).toFixed(0)} MiB`);
    assert.ok(grown < 2.5 * answer.bytes, `${from}: the client grew by ${(grown / MiB).toFixed(0)} MiB for a body of ${answer.bytes / MiB} MiB`);
    assert.ok(client.running);
  }
});

e2eTest('task commands in flight at once each get their own answer', { skip }, async (s) => {
  const { page } = await startClient(s);
  const calls = Array.from({ length: 24 }, (_, i) => [{ key: `k${i}` }, {}, { key: i }][i % 3]);
  const answers = await page.eval(`
    const calls = ${JSON.stringify(calls)};
    return await Promise.all(calls.map((args) => window.__KELMO_IPC__.invoke('detect_icon', args)
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error, errorType: typeof error }))));`);
  assert.deepEqual(answers, calls.map((_, i) => [answered(null), iconError('command detect_icon missing required key key'),
    iconError(`invalid type: integer \`${i}\`, expected a string`)][i % 3]));
});

e2eTest('a page event sent while the window is hidden in the tray reaches the page', { skip, timeout: 90_000, session: { openbox: true } }, async (s) => {
  const { client, window, page } = await startClient(s);
  await s.requestClose(window);
  await waitFor(async () => (await s.windows(client.pid)).length === 0, { timeout: 10_000, what: 'the window to hide' });
  assert.ok(client.running, 'closing the window ended the client');
  const since = page.events.length;
  const event = await page.waitForEvent('kelmo-desktop-game', { since, timeout: 15_000 });
  assert.deepEqual(Object.keys(event.detail), ['game', 'app']);
  assert.deepEqual(await s.windows(client.pid), [], 'the event showed the window');
  assert.ok(await page.alive(), 'the page went away while hidden');
});

// [URL of a link with target _blank, whether the system browser gets it].
const BLANK_LINKS = [
  [`${serviceOrigin}/blank-link?x=1#f`, true],
  [`https://${names.foreign[0]}/blank-link`, true],
  [`http://${names.foreign[0]}/blank-link`, true],
  [`https://${names.allowedDomains[1]}/blank-link`, true],
  ['mailto:someone@example.invalid?subject=hi', true],
  ['tel:+15550100', true],
  ['steam://rungameid/440', false],
  ['file:///etc/hostname', false],
];

async function assertStayed(s, client, page, windows, url, since) {
  assert.ok(await s.service.pages.none((p) => p.href === url, { since, ms: 500 }), `${url} loaded`);
  assert.deepEqual(await s.windows(client.pid), windows, `${url} made a window`);
  assert.ok(await page.alive(), `${url}: the page did not stay`);
}

e2eTest('a _blank link clicked on a service page opens in the system browser and makes no window', { skip, timeout: 90_000 }, async (s) => {
  const { client, window, page } = await startClient(s);
  const windows = await s.windows(client.pid);
  for (const [url, opens] of BLANK_LINKS) {
    const since = s.service.pages.length;
    const opened = s.opener.urls().length;
    const id = await page.arm(url, { via: 'link' });
    await s.click(window);
    await page.fired.next((f) => f.id === id);
    if (opens) await s.opener.waitFor(url, { since: opened });
    else assert.ok(await s.opener.none(undefined, { since: opened, ms: 1500 }), `${url} reached the opener`);
    await assertStayed(s, client, page, windows, url, since);
  }
  // Each exactly once: the link-click handling and the new-window policy never both open one.
  assert.deepEqual(s.opener.urls(), BLANK_LINKS.filter(([, o]) => o).map(([u]) => u));
});

e2eTest('ctrl- and shift-clicks on a plain link open it in the system browser', { skip }, async (s) => {
  const { client, window, page } = await startClient(s);
  const windows = await s.windows(client.pid);
  const geo = await s.exec('xdotool', ['getwindowgeometry', '--shell', window]);
  const centre = (k) => String(Math.floor(Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(geo.stdout)[1]) / 2));
  const clicks = [['ctrl', `${serviceOrigin}/ctrl-click`], ['shift', `https://${names.allowedDomains[1]}/shift-click`]];
  for (const [key, url] of clicks) {
    // A link without a target over the whole page, under the pointer.
    await page.eval(`
      const a = document.createElement('a');
      a.href = ${JSON.stringify(url)};
      a.textContent = 'link';
      a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:2147483647';
      a.addEventListener('click', () => setTimeout(() => a.remove(), 0));
      document.body.appendChild(a);`);
    const since = s.service.pages.length;
    const opened = s.opener.urls().length;
    const r = await s.exec('xdotool', ['mousemove', '--window', window, centre('WIDTH'), centre('HEIGHT'),
      'keydown', key, 'click', '1', 'keyup', key]);
    assert.equal(r.code, 0, r.stderr);
    await s.opener.waitFor(url, { since: opened });
    await assertStayed(s, client, page, windows, url, since);
  }
  assert.deepEqual(s.opener.urls(), clicks.map(([, u]) => u));
});
