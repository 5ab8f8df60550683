// The start page's script, run in a small page stand-in with a virtual clock, a scripted fetch
// and a recorded location.replace.
//   node --test context_start_page_test.mjs  (KELMO_START_PAGE=<built index.html>, KELMO_ORIGIN=<origin>)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const page = readFileSync(process.env.KELMO_START_PAGE, 'utf8');
const origin = process.env.KELMO_ORIGIN;
const script = page.match(/<script>([\s\S]*?)<\/script>/)[1];

function loadPage() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();  // id -> { at, fn, delay }
  const fetches = [];        // { url, options, resolve, reject }
  const replaced = [];
  const blocks = { on: { style: {} }, off: { style: {} } };

  const sandbox = {
    AbortController,
    document: { getElementById: (id) => blocks[id] },
    location: { replace: (url) => replaced.push(url) },
    setTimeout: (fn, delay) => {
      const id = nextId++;
      timers.set(id, { at: now + delay, fn, delay });
      return id;
    },
    clearTimeout: (id) => { timers.delete(id); },
    fetch: (url, options) => new Promise((resolve, reject) => {
      const call = { url, options, resolve, reject };
      // Like the real fetch: an abort of its signal rejects it.
      options.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      fetches.push(call);
    }),
  };
  const context = vm.createContext(sandbox);
  vm.runInContext(script, context);

  const settle = () => new Promise((r) => setImmediate(r));
  return {
    fetches, replaced, blocks, context,
    shown: () => ({ on: blocks.on.style.display, off: blocks.off.style.display }),
    pendingRetries: () => [...timers.values()].filter((t) => t.delay === 10000).length,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (due.length === 0) break;
        const [id, t] = due[0];
        timers.delete(id);
        now = t.at;
        t.fn();
        await settle();
      }
      now = end;
      await settle();
    },
    async go() { vm.runInContext('go()', context); await settle(); },
    settle,
  };
}

test('the origin is written in as a constant', () => {
  const p = loadPage();
  assert.equal(vm.runInContext('KELMO', p.context), origin);
});

test('a reachable service leads to /me without the offline block', async () => {
  const p = loadPage();
  assert.deepEqual(p.shown(), { on: 'block', off: 'none' });
  assert.equal(p.fetches.length, 1);
  const { url, options } = p.fetches[0];
  assert.equal(url, origin + '/api/auth/status');
  assert.equal(options.mode, 'no-cors');
  assert.equal(options.cache, 'no-store');
  assert.ok(options.signal instanceof AbortSignal);
  p.fetches[0].resolve({ type: 'opaque', status: 0 });
  await p.settle();
  assert.deepEqual(p.replaced, [origin + '/me']);
  assert.deepEqual(p.shown(), { on: 'block', off: 'none' });
  assert.equal(p.pendingRetries(), 0);
  await p.advance(30000);
  assert.equal(p.fetches.length, 1, 'no further probe');
});

test('a failed probe shows the offline block and probes again 10 s later', async () => {
  const p = loadPage();
  p.fetches[0].reject(new TypeError('Load failed'));
  await p.settle();
  assert.deepEqual(p.shown(), { on: 'none', off: 'block' });
  assert.deepEqual(p.replaced, []);
  await p.advance(9999);
  assert.equal(p.fetches.length, 1);
  await p.advance(1);
  assert.equal(p.fetches.length, 2);
  assert.deepEqual(p.shown(), { on: 'block', off: 'none' });
  p.fetches[1].resolve({});
  await p.settle();
  assert.deepEqual(p.replaced, [origin + '/me']);
});

test('a probe without an answer is aborted after 8 s', async () => {
  const p = loadPage();
  await p.advance(7999);
  assert.equal(p.fetches[0].options.signal.aborted, false);
  assert.deepEqual(p.shown(), { on: 'block', off: 'none' });
  await p.advance(1);
  assert.equal(p.fetches[0].options.signal.aborted, true);
  assert.deepEqual(p.shown(), { on: 'none', off: 'block' });
  await p.advance(10000);
  assert.equal(p.fetches.length, 2, 'retry 10 s after the aborted probe');
});

test('try again probes at once and replaces the pending retry', async () => {
  const p = loadPage();
  p.fetches[0].reject(new TypeError('offline'));
  await p.settle();
  await p.advance(3000);
  await p.go();  // the button
  assert.equal(p.fetches.length, 2);
  assert.equal(p.pendingRetries(), 0);
  p.fetches[1].reject(new TypeError('offline'));
  await p.settle();
  assert.equal(p.pendingRetries(), 1, 'one retry pending at most');
  await p.advance(7000);  // when the first retry would have fired
  assert.equal(p.fetches.length, 2);
  await p.advance(3000);
  assert.equal(p.fetches.length, 3);
});

test('an earlier probe\'s abort timer leaves a later probe alone', async () => {
  const p = loadPage();
  p.fetches[0].reject(new TypeError('offline'));
  await p.settle();
  await p.advance(1000);
  await p.go();
  await p.advance(7000);  // t = 8000: the first probe's timer fires
  assert.equal(p.fetches[1].options.signal.aborted, false);
  assert.deepEqual(p.shown(), { on: 'block', off: 'none' });
  await p.advance(1000);  // t = 9000: the second probe's own timer
  assert.equal(p.fetches[1].options.signal.aborted, true);
});
