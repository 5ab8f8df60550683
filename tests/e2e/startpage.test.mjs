// The client's local start page as the user sees it while the service is slow or away: a probe
// that takes too long counts as a failure, "Try again" probes at once and replaces the pending
// retry, and the page is drawn as designed (checked on real screenshots of the window).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { clientSkip, config, e2eTest, serviceOrigin, sleep, waitFor } from './lib/index.mjs';

const skip = await clientSkip();
const PROBE = '/api/auth/status';

// ---- the service's side ----

// Answers the start page's probes with `answer(n, req, res)` for the n-th probe (from 1) and
// keeps their arrival times.
function probes(s, answer) {
  const times = [];
  s.service.route('GET', PROBE, (req, res) => {
    times.push(Date.now());
    return answer(times.length, req, res);
  });
  return times;
}

const reply = (res) => {
  res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end('{"authenticated":false}');
};
// A network failure as the page sees it: the connection goes away without an answer.
const drop = (req) => req.socket.destroy();
// No answer while the test runs (the service closes the connection at its end).
const hang = () => {};

// ---- screenshots and pixels ----

// A PNG with 8-bit RGB or RGBA pixels, not interlaced: {width, height, pixel(x, y) -> [r, g, b]}.
function decodePng(file) {
  const bytes = fs.readFileSync(file);
  let offset = 8;
  let header;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const channels = { 2: 3, 6: 4 }[header.colour];
  assert.ok(channels && header.depth === 8 && header.interlace === 0, `unexpected PNG form ${JSON.stringify(header)}`);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = header.width * channels;
  const out = Buffer.alloc(header.height * stride);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? out[(y - 1) * stride + i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + i] = v & 0xff;
    }
  }
  return {
    width: header.width,
    height: header.height,
    pixel: (x, y) => [...out.subarray(y * stride + x * channels, y * stride + x * channels + 3)],
  };
}

const hex = (text) => [1, 3, 5].map((i) => Number.parseInt(text.slice(i, i + 2), 16));
const distance = (p, q) => Math.max(...p.map((v, i) => Math.abs(v - q[i])));
const BACKGROUND = hex('#16171d');
const ACCENT = hex('#7b6cff');
// #ffffff22 drawn over the background.
const RING = BACKGROUND.map((v) => Math.round(v + (255 - v) * (0x22 / 255)));

// The window's inner area on the screen: {x, y, width, height}.
async function windowArea(s, id) {
  const r = await s.exec('xwininfo', ['-id', id]);
  const get = (label) => Number(new RegExp(`^\\s*${label}:\\s*(-?\\d+)`, 'm').exec(r.stdout)[1]);
  return { x: get('Absolute upper-left X'), y: get('Absolute upper-left Y'), width: get('Width'), height: get('Height') };
}

// Saves a screenshot of the screen under the run's artifacts and reads back the window's part
// of it: {file, width, height, pixel(x, y)} in window coordinates, plus where the window is.
async function shoot(s, window, name) {
  const dir = path.join(config.artifactsDir, 'startpage');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  const r = await s.exec('import', ['-display', s.display, '-window', 'root', `PNG24:${file}`], { timeout: 15_000 });
  assert.equal(r.code, 0, `import: ${r.stderr}`);
  const area = await windowArea(s, window);
  const screen = decodePng(file);
  return { file, area, width: area.width, height: area.height, pixel: (x, y) => screen.pixel(area.x + x, area.y + y) };
}

// The page's drawn parts from top to bottom: runs of rows that hold anything but background,
// each with its extent {top, bottom, left, right} (inclusive).
function blocks(shot) {
  const out = [];
  let current = null;
  for (let y = 0; y < shot.height; y++) {
    let left = -1;
    let right = -1;
    for (let x = 0; x < shot.width; x++) {
      if (distance(shot.pixel(x, y), BACKGROUND) > 8) {
        if (left < 0) left = x;
        right = x;
      }
    }
    if (left < 0) {
      current = null;
      continue;
    }
    if (!current) out.push((current = { top: y, bottom: y, left, right }));
    current.bottom = y;
    current.left = Math.min(current.left, left);
    current.right = Math.max(current.right, right);
  }
  return out;
}

// The part of block `b` that stands out from the background by more than `min`: without the
// faint edge that smoothing adds around curves.
function core(shot, b, min = 16) {
  const out = { top: Infinity, bottom: -1, left: Infinity, right: -1 };
  for (let y = b.top; y <= b.bottom; y++) {
    for (let x = b.left; x <= b.right; x++) {
      if (distance(shot.pixel(x, y), BACKGROUND) <= min) continue;
      out.top = Math.min(out.top, y);
      out.bottom = Math.max(out.bottom, y);
      out.left = Math.min(out.left, x);
      out.right = Math.max(out.right, x);
    }
  }
  return out;
}

const size = (b) => [b.right - b.left + 1, b.bottom - b.top + 1];
const centreX = (b) => (b.left + b.right + 1) / 2;

// How many pixels of block `b` are within `tolerance` of `colour`.
function count(shot, b, colour, tolerance) {
  let n = 0;
  for (let y = b.top; y <= b.bottom; y++) {
    for (let x = b.left; x <= b.right; x++) if (distance(shot.pixel(x, y), colour) <= tolerance) n++;
  }
  return n;
}

function describe(shot, list) {
  return `${shot.file}: ${JSON.stringify(list)}`;
}

// The 72×72 logo with rounded corners, centred; its gradient and white arch scaled from 256 px.
function assertLogo(shot, logo) {
  const what = describe(shot, logo);
  assert.deepEqual(size(logo), [72, 72], `logo size ${what}`);
  assert.ok(Math.abs(centreX(logo) - shot.width / 2) <= 1, `logo not centred ${what}`);
  const at = (x, y) => shot.pixel(logo.left + x, logo.top + y);
  for (const [x, y] of [[0, 0], [71, 0], [0, 71], [71, 71], [2, 2], [69, 69]]) {
    assert.ok(distance(at(x, y), BACKGROUND) <= 8, `logo corner (${x},${y}) is ${at(x, y)}, not background ${what}`);
  }
  const violetBlue = (p) => p[2] >= 230 && p[0] >= 70 && p[0] <= 150 && p[1] >= 105 && p[1] <= 155;
  for (const [x, y] of [[36, 42], [36, 64], [10, 36], [60, 36], [14, 14], [58, 58]]) {
    assert.ok(violetBlue(at(x, y)), `logo (${x},${y}) is ${at(x, y)}, not the gradient ${what}`);
  }
  // Violet at the top left, bluer at the bottom right.
  assert.ok(at(14, 14)[0] > at(58, 58)[0] && at(14, 14)[1] < at(58, 58)[1], `logo gradient runs the wrong way ${what}`);
  for (const [x, y] of [[36, 22], [24, 45], [47, 45], [24, 52], [47, 52]]) {
    assert.ok(Math.min(...at(x, y)) >= 235, `logo arch (${x},${y}) is ${at(x, y)}, not white ${what}`);
  }
}

// ---- the tests ----

// Starts the client without a window manager; resolves with it and its window.
async function launch(s) {
  // The pointer stays off the page: a hovered button is drawn brighter.
  await s.exec('xdotool', ['mousemove', '0', '0']);
  const client = s.launch();
  const [window] = await s.waitForWindows(client);
  return { client, window };
}

// Finds the "Try again" button on the screen and clicks it for real; resolves with the time.
async function clickTryAgain(s, window, name) {
  const shot = await shoot(s, window, name);
  const button = blocks(shot).at(-1);
  assert.ok(count(shot, button, ACCENT, 4) > 500, `no button to click ${describe(shot, blocks(shot))}`);
  const x = shot.area.x + Math.round(centreX(button));
  const y = shot.area.y + Math.round((button.top + button.bottom) / 2);
  const r = await s.exec('xdotool', ['mousemove', String(x), String(y), 'click', '1', 'mousemove', '0', '0']);
  assert.equal(r.code, 0, r.stderr);
  return Date.now();
}

// Waits until the offline block shows (its button is drawn), and resolves with that screenshot.
function waitOffline(s, window, name, timeout = 15_000) {
  return waitFor(async () => {
    const shot = await shoot(s, window, name);
    const parts = blocks(shot);
    return parts.length === 4 && count(shot, parts[3], ACCENT, 4) > 500 ? shot : undefined;
  }, { timeout, interval: 300, what: 'the offline block to show' });
}

// [answer delay of the first probe in ms, whether it counts as reachable].
for (const [delay, reachable] of [[6000, true], [9500, false]]) {
  e2eTest(`a service answering after ${delay / 1000} s counts as ${reachable ? 'reachable' : 'unreachable'}`, {
    skip, timeout: 60_000,
  }, async (s) => {
    let answered = 0;
    const times = probes(s, async (n, req, res) => {
      if (n === 1) await sleep(delay);
      reply(res);
      if (n === 1) answered = Date.now();
    });
    const { window } = await launch(s);
    const me = () => s.service.requests.items.find((r) => r.path === '/me');
    if (reachable) {
      // Still probing shortly before the answer: logo and spinner, no offline block.
      await waitFor(() => times.length === 1, { timeout: 15_000, what: 'the first probe' });
      await sleep(Math.max(0, times[0] + delay - 1000 - Date.now()));
      const waiting = await shoot(s, window, 'slow-answer-probing');
      assert.equal(blocks(waiting).length, 2, describe(waiting, blocks(waiting)));
      await s.service.waitForPage({ href: `${serviceOrigin}/me` }, { timeout: 15_000 });
      assert.equal(times.length, 1, 'probed again');
      assert.ok(me().time >= answered, '/me opened before the answer');
      return;
    }
    // The probe gave up at 8 s: the late answer leads nowhere and the offline block shows.
    await waitFor(() => answered > 0, { timeout: 15_000, what: 'the late answer' });
    await waitOffline(s, window, 'late-answer-offline', 3000);
    await sleep(1000);
    assert.equal(me(), undefined, 'the late answer opened /me');
    // The retry comes 10 s after the probe gave up, and its prompt answer opens /me.
    await s.service.waitForPage({ href: `${serviceOrigin}/me` }, { timeout: 20_000 });
    const retry = times[1] - times[0];
    assert.ok(retry >= 17_000 && retry <= 20_500, `retry ${retry} ms after the first probe`);
    assert.equal(times.length, 2);
  });
}

e2eTest('"Try again" probes at once and the pending retry does not fire afterwards', {
  skip, timeout: 60_000,
}, async (s) => {
  const times = probes(s, (n, req) => drop(req));
  const { window } = await launch(s);
  await waitFor(() => times.length === 1, { timeout: 15_000, what: 'the first probe' });
  await waitOffline(s, window, 'try-again-offline');
  await sleep(Math.max(0, times[0] + 4000 - Date.now()));
  const clicked = await clickTryAgain(s, window, 'try-again-before-click');
  await waitFor(() => times.length === 2, { timeout: 3000, what: 'a probe after the click' });
  assert.ok(times[1] - clicked < 1500, `the probe came ${times[1] - clicked} ms after the click`);
  // The first failure's retry was due 10 s after it; only the click's retry may come.
  await waitFor(() => times.length === 3, { timeout: 14_000, what: 'the retry after the click' });
  const gaps = times.map((t) => t - times[0]);
  assert.ok(times[2] - times[1] >= 9500 && times[2] - times[1] <= 11_500, `probes at ${gaps} ms`);
  await sleep(1000);
  assert.equal(times.length, 3, `probes at ${gaps} ms`);
});

e2eTest('the start page is drawn as designed while offline and while probing', { skip, timeout: 60_000 }, async (s) => {
  // The first probe fails at once; the one "Try again" starts is left without an answer.
  const times = probes(s, (n, req) => (n === 1 ? drop(req) : hang()));
  const { window } = await launch(s);
  // Offline: background, logo, heading, paragraph and the button, centred one below the other.
  const shot = await waitOffline(s, window, 'offline');
  const [logo, heading, paragraph, button] = blocks(shot);
  const all = describe(shot, blocks(shot));
  assert.equal(blocks(shot).length, 4, all);
  for (const [x, y] of [[0, 0], [shot.width - 1, 0], [0, shot.height - 1], [shot.width - 1, shot.height - 1], [200, 400]]) {
    assert.deepEqual(shot.pixel(x, y), BACKGROUND, `background at (${x},${y})`);
  }
  assertLogo(shot, logo);
  assert.ok(heading.top - logo.bottom >= 18, all);
  assert.ok(count(shot, heading, hex('#e6e8ef'), 24) > 30, `heading colour ${all}`);
  assert.ok(count(shot, paragraph, hex('#9aa0b1'), 16) > 30, `paragraph colour ${all}`);
  assert.ok(button.top - paragraph.bottom >= 20, all);
  // Measured inside the rounded corners, where the fill is solid; the curves' smoothing may
  // tint a row more.
  const column = button.left + 12;
  let filled = 0;
  for (let y = button.top; y <= button.bottom; y++) if (distance(shot.pixel(column, y), ACCENT) <= 4) filled++;
  assert.equal(filled, 40, `button height ${all}`);
  assert.ok(size(button)[0] > 80, `button width ${all}`);
  for (const b of [heading, paragraph, button]) assert.ok(Math.abs(centreX(b) - shot.width / 2) <= 2, `not centred ${all}`);
  assert.deepEqual(shot.pixel(button.left + 6, button.top + 20), ACCENT, `button colour ${all}`);
  assert.ok(distance(shot.pixel(button.left, button.top), BACKGROUND) <= 8, `button corner not rounded ${all}`);
  assert.ok(count(shot, button, [255, 255, 255], 16) > 20, `no white label on the button ${all}`);

  // Probing: logo and spinner only.
  await clickTryAgain(s, window, 'before-try-again');
  await waitFor(() => times.length === 2, { timeout: 3000, what: 'the probe after the click' });
  await sleep(300);
  const probing = await shoot(s, window, 'probing');
  const parts = blocks(probing);
  const list = describe(probing, parts);
  assert.equal(parts.length, 2, list);
  const [logo2, spinner] = parts;
  assertLogo(probing, logo2);
  assert.ok(size(core(probing, spinner)).every((v) => v >= 34 && v <= 35), `spinner size ${list}`);
  assert.ok(Math.abs(centreX(spinner) - probing.width / 2) <= 1, `spinner not centred ${list}`);
  assert.ok(spinner.top - logo2.bottom >= 24, list);
  // The ring: an accent arc on a faint white circle, empty inside.
  assert.ok(count(probing, spinner, ACCENT, 12) >= 20, `no accent arc ${list}`);
  assert.ok(count(probing, spinner, RING, 6) >= 40, `no faint ring ${list}`);
  const middle = probing.pixel(Math.floor(centreX(spinner)), spinner.top + 17);
  assert.deepEqual(middle, BACKGROUND, `spinner centre ${list}`);
  const whole = { top: 0, bottom: probing.height - 1, left: 0, right: probing.width - 1 };
  assert.ok(count(probing, whole, ACCENT, 4) < 200, `the button still shows while probing ${list}`);
});
