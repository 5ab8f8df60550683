// Rich presence on the real client: local programs post activities to the loopback server with
// curl, and the page sees the newest one as `kelmo-desktop-rpc`. Each run has a network namespace
// of its own, so 6473–6482 are free unless a test takes them.
import assert from 'node:assert/strict';
import net from 'node:net';

import { clientSkip, config, e2eTest, serviceOrigin, sleep, startClient } from './lib/index.mjs';

const skip = await clientSkip();

const RPC = 'kelmo-desktop-rpc';
const FIRST_PORT = 6473;
const LAST_PORT = 6482;
const ALL_TAKEN = '[kelmo] rich presence: ports 6473\u20136482 are all taken';
// The emit loop runs every 2 s; a change reaches the page at the next cycle.
const SEEN_WITHIN = 4000;

// curl against the loopback server: {status, head, body}. `args` are extra curl arguments.
async function curl(s, port, path, args = []) {
  const r = await s.exec('curl', ['-s', '-S', '-i', '--max-time', '5', ...args, `http://127.0.0.1:${port}${path}`]);
  assert.equal(r.code, 0, `curl ${path} failed: ${r.stderr}`);
  const end = r.stdout.indexOf('\r\n\r\n');
  assert.ok(end >= 0, `no end of head in ${JSON.stringify(r.stdout)}`);
  const head = r.stdout.slice(0, end).split('\r\n');
  return { status: Number(head[0].split(' ')[1]), head, body: r.stdout.slice(end + 4) };
}

// POSTs `body` (a text, sent as given) to /rpc/activity the way a local program would.
function post(s, body, { port = FIRST_PORT, headers = ['Content-Type: application/json'] } = {}) {
  return curl(s, port, '/rpc/activity', ['-X', 'POST', ...headers.flatMap((h) => ['-H', h]), '--data-binary', body]);
}

async function postOk(s, body, options) {
  const r = await post(s, body, options);
  assert.deepEqual([r.status, r.body], [200, '{"ok":true}'], `POST ${body}`);
}

// The event's detail as JSON text, keys in the order the client wrote them.
const detailText = (e) => JSON.stringify(e.detail);

// Waits for the first rpc event from index `since` on whose detail is `expected` (JSON text), and
// checks that it came within SEEN_WITHIN of `postedAt`.
async function waitForDetail(page, expected, { since, postedAt, what }) {
  const e = await page.waitForEvent(RPC, { since, timeout: SEEN_WITHIN + 2000, match: (ev) => detailText(ev) === expected })
    .catch((error) => {
      const seen = page.events.items.slice(since).filter((ev) => ev.name === RPC).map(detailText);
      throw new Error(`${what}: ${error.message}; rpc details seen: ${JSON.stringify(seen)}`);
    });
  assert.ok(e.time - postedAt <= SEEN_WITHIN, `${what}: reached the page ${e.time - postedAt} ms after the post`);
  return e;
}

// Posts `body` and waits until the page shows `expected`.
async function postAndSee(s, page, body, expected, what) {
  const since = page.events.length;
  const postedAt = Date.now();
  await postOk(s, body);
  return waitForDetail(page, expected, { since, postedAt, what });
}

// Listens on 127.0.0.1:`port` for as long as the test needs; resolves with the server.
function hold(port) {
  const server = net.createServer((socket) => socket.destroy());
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

const release = (servers) => Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));

const countLines = (text, line) => text.split('\n').filter((l) => l === line).length;

e2eTest('a posted activity reaches the page re-written with sorted keys, is repeated, and clearing it sends null',
  { skip, timeout: 90_000 }, async (s) => {
    const { page } = await startClient(s);
    // Keys out of order at every level, text that must survive the trip into a page script, and
    // an app_id given as a number.
    const body = '{"pid":null,"activity":{"state":"In a match","details":"It\'s \\"ranked\\" \\\\ </script> \u2028 Caf\u00e9 \u2014 \u{1F3AE}",'
      + '"timestamps":{"start":1700000000000},"assets":{"small_text":"s","large_image":"map"},"party":{"size":[2,5],"id":"p"},'
      + '"buttons":[{"url":"https://example.com","label":"Join"}],"instance":false},"app_id":4242}';
    const expected = '{"activity":{"assets":{"large_image":"map","small_text":"s"},'
      + '"buttons":[{"label":"Join","url":"https://example.com"}],'
      + '"details":"It\'s \\"ranked\\" \\\\ </script> \u2028 Caf\u00e9 \u2014 \u{1F3AE}","instance":false,'
      + '"party":{"id":"p","size":[2,5]},"state":"In a match","timestamps":{"start":1700000000000}},"appId":"4242"}';
    const shown = await postAndSee(s, page, body, expected, 'the posted activity');
    assert.deepEqual(page.errors, [], 'page errors');

    // Unchanged, the same detail comes again once more than 15 s have passed, and nothing between.
    const since = page.events.length;
    const again = await page.waitForEvent(RPC, { since, timeout: 20_000 });
    assert.equal(detailText(again), expected, 'the repeated detail');
    const gap = again.time - shown.time;
    assert.ok(gap >= 14_500 && gap <= 19_000, `repeated after ${gap} ms`);

    // Clearing it: activity null, then (for another application) the key left out.
    await postAndSee(s, page, '{"app_id":"4242","activity":null}', 'null', 'clearing with activity null');
    await postAndSee(s, page, '{"app_id":"77","activity":{}}', '{"activity":{},"appId":"77"}', 'an empty activity');
    await postAndSee(s, page, '{"app_id":77}', 'null', 'clearing with activity left out');
  });

e2eTest('the newest activity is shown, and one tied to a process goes when that process ends', { skip }, async (s) => {
  const { page } = await startClient(s);
  const holder = s.spawn('holder', 'sleep', ['60']);
  await postAndSee(s, page, `{"app_id":"1001","pid":${holder.pid},"activity":{"state":"A"}}`,
    '{"activity":{"state":"A"},"appId":"1001"}', 'A with the pid of a running process');
  await postAndSee(s, page, '{"app_id":"1002","activity":{"state":"B"}}', '{"activity":{"state":"B"},"appId":"1002"}',
    'B, posted later');
  await postAndSee(s, page, `{"app_id":"1001","pid":${holder.pid},"activity":{"state":"A2"}}`,
    '{"activity":{"state":"A2"},"appId":"1001"}', 'A posted again');
  // The process behind A ends: A is pruned and B, the next newest, is shown.
  const since = page.events.length;
  const endedAt = Date.now();
  await holder.stop();
  await waitForDetail(page, '{"activity":{"state":"B"},"appId":"1002"}', { since, postedAt: endedAt,
    what: 'B after the process behind A ended' });
});

e2eTest('GET /rpc names the client and its version; web pages and other hosts are refused', { skip, timeout: 60_000 }, async (s, t) => {
  const { page } = await startClient(s);
  const get = await curl(s, FIRST_PORT, '/rpc');
  const body = '{"name":"Kelmo","v":1,"version":"0.4.0"}';
  assert.equal(get.body, body);
  assert.deepEqual(get.head, ['HTTP/1.1 200 OK', 'Content-Type: application/json', `Content-Length: ${body.length}`,
    'Cache-Control: no-store', 'Connection: close']);

  const web = '{"error":"Web pages can\'t set rich presence."}';
  const useLoopback = '{"error":"Use http://127.0.0.1:<port>."}';
  const cases = [
    ['/rpc?x=1', [], 200, body],
    ['/rpc', ['-H', 'Host: LOCALHOST:6473'], 200, body],
    ['/rpc', ['-H', 'Origin: null'], 403, web],
    ['/rpc', ['-H', `Origin: ${serviceOrigin}`], 403, web],
    ['/rpc', ['-H', 'Host: 127.0.0.1'], 403, useLoopback],
    ['/rpc', ['-H', 'Host: 127.0.0.1:6474'], 403, useLoopback],
    ['/nowhere', ['-H', 'Host: kelmo.example:6473'], 403, useLoopback],
    ['/nowhere', [], 404, '{"error":"Not found."}'],
    ['/rpc/activity', [], 405, '{"error":"Method not allowed."}'],
  ];
  for (const [path, args, status, answer] of cases) {
    const r = await curl(s, FIRST_PORT, path, args);
    assert.deepEqual([r.status, r.body], [status, answer], `GET ${path} ${args.join(' ')}`);
  }

  // Refused posts change nothing the page sees: one with an Origin (what a browser always sends),
  // and a page in the client's window trying, with and without a preflight. The page is a plain
  // http one, so the engine's mixed-content rule does not stop the requests before they are sent.
  const sneaky = (id) => `{"app_id":"${id}","activity":{"state":"from a web page"}}`;
  const refused = await post(s, sneaky('31337'), { headers: ['Content-Type: application/json', `Origin: ${serviceOrigin}`] });
  assert.deepEqual([refused.status, refused.body], [403, web]);
  const url = `http://${config.names.serviceHost}/plain`;
  const pages = s.service.pages.length;
  await page.navigate(url);
  const plain = await s.service.waitForPage({ href: url, top: true }, { since: pages });
  const since = plain.events.length;
  const tries = await plain.eval(`
    const out = [];
    for (const [mode, type, id] of [['no-cors', 'text/plain', '31338'], ['cors', 'application/json', '31339']]) {
      try {
        const r = await fetch('http://127.0.0.1:${FIRST_PORT}/rpc/activity', { method: 'POST', mode,
          headers: { 'Content-Type': type }, body: ${JSON.stringify(sneaky('ID'))}.replace('ID', id) });
        out.push(mode + ': ' + r.type + ' ' + r.status);
      } catch (e) {
        out.push(mode + ': ' + String(e));
      }
    }
    return out;`);
  t.diagnostic(`page fetches: ${JSON.stringify(tries)}`);
  // An opaque answer: the server was reached (and said 403, which the page may not read).
  assert.equal(tries[0], 'no-cors: opaque 0', 'the page\'s no-cors POST');
  await sleep(SEEN_WITHIN + 500);
  const leaked = plain.events.items.slice(since).filter((e) => e.name === RPC && /3133[789]/.test(detailText(e)));
  assert.deepEqual(leaked.map(detailText), [], 'activities from refused posts reached the page');
  // The loop is alive all the same.
  await postAndSee(s, plain, '{"app_id":"5","activity":{"state":"local"}}', '{"activity":{"state":"local"},"appId":"5"}',
    'a local post after the refused ones');
});

e2eTest('with 6473–6482 all taken the notice is printed once and the window opens without rich presence',
  { skip }, async (s) => {
    const servers = [];
    try {
      for (let port = FIRST_PORT; port <= LAST_PORT; port++) servers.push(await hold(port));
      const { client, page } = await startClient(s);
      await client.waitForLine(ALL_TAKEN, { stream: 'stderr' });
      // Two emit periods: no event comes, and the notice is not repeated.
      await sleep(SEEN_WITHIN + 500);
      assert.equal(countLines(client.stderr, ALL_TAKEN), 1, `stderr:\n${client.stderr}`);
      assert.ok(client.running, 'the client is still running');
      assert.deepEqual(page.events.items.filter((e) => e.name === RPC), [], 'rpc events without a server');
      assert.ok(await page.alive(), 'the page still answers');
    } finally {
      await release(servers);
    }
  });

e2eTest('with 6473 taken the server is on 6474', { skip }, async (s) => {
  const servers = [await hold(FIRST_PORT)];
  try {
    const { client, page } = await startClient(s);
    const next = FIRST_PORT + 1;
    const get = await curl(s, next, '/rpc');
    assert.deepEqual([get.status, get.body], [200, '{"name":"Kelmo","v":1,"version":"0.4.0"}']);
    // The Host check follows the bound port.
    const wrongPort = await curl(s, next, '/rpc', ['-H', 'Host: 127.0.0.1:6473']);
    assert.deepEqual([wrongPort.status, wrongPort.body], [403, '{"error":"Use http://127.0.0.1:<port>."}']);
    const since = page.events.length;
    const postedAt = Date.now();
    await postOk(s, '{"app_id":"6474","activity":{"state":"on the next port"}}', { port: next });
    await waitForDetail(page, '{"activity":{"state":"on the next port"},"appId":"6474"}', { since, postedAt,
      what: 'an activity posted on 6474' });
    assert.equal(countLines(client.stderr, ALL_TAKEN), 0, `stderr:\n${client.stderr}`);
  } finally {
    await release(servers);
  }
});
