// Screen sharing on the real client: the picker's sources with their thumbnails on a desktop of two
// RandR monitors and a few windows of one colour each, and shares published into the LiveKit test
// peer, which decodes them (size, rate, colour at the centre) and tells when a share ended.
import assert from 'node:assert/strict';

import {
  clientSkip, decodeJpeg, e2eTest, near, PaintWindow, setMonitors, sleep, startClient, TestPeer,
} from './lib/index.mjs';

const skip = await clientSkip();

const SCREEN = 'kelmo-desktop-screen';
const DESKTOP = { openbox: true, screen: '2560x1440x24' };
const MONITORS = [{ name: 'LEFT', geometry: '1280x1440+0+0' }, { name: 'RIGHT', geometry: '1280x1440+1280+0' }];
// The lower third of each monitor is painted; no window goes there.
const PAINTED = [{ colour: 0xc03020, geometry: '1280x480+0+960' }, { colour: 0x2040c0, geometry: '1280x480+1280+960' }];

const GREEN = 0x20b040;
const YELLOW = 0xd0c020;
const MAGENTA = 0xb030b0;
const RED = 0xe02020;

const statusOf = (e) => JSON.stringify(e.detail);
const screenEvents = (page, since = 0) => page.events.items.slice(since).filter((e) => e.name === SCREEN).map(statusOf);

// The client with its window moved out of the painted part of the screens.
async function client(s) {
  const started = await startClient(s);
  // The pointer, drawn into shared frames, goes to a corner where no test looks.
  const r = await s.exec('xdotool', ['windowsize', started.window, '1000', '700', 'windowmove', started.window, '0', '0',
    'mousemove', '2550', '950']);
  assert.equal(r.code, 0, r.stderr);
  return started;
}

async function windowTitle(s, id) {
  const r = await s.exec('xprop', ['-id', id, '-notype', '_NET_WM_NAME']);
  return /= "(.*)"$/m.exec(r.stdout)?.[1];
}

function startOptions(sourceId, url, token, extra = {}) {
  return { opts: { sourceId, url, token, ...extra } };
}

// Starts a share and waits for it to be live: the answer null and the event {"live":true}.
async function share(page, peer, sourceId, identity, extra = {}) {
  const since = page.events.length;
  const answer = await page.invoke('screen_start', startOptions(sourceId, peer.url, await peer.token(identity), extra),
    { timeout: 30_000 });
  assert.deepEqual(answer, { ok: true, value: null }, `screen_start of ${sourceId}`);
  await page.waitForEvent(SCREEN, { since, match: (e) => e.detail?.live === true });
  return since;
}

e2eTest('the picker lists both monitors and the titled windows, each thumbnail showing its source',
  { skip, timeout: 90_000, session: DESKTOP }, async (s) => {
    await setMonitors(s, MONITORS);
    for (const p of PAINTED) await PaintWindow.open(s, { ...p, override: true });
    const { window: own, page } = await client(s);
    assert.equal(await windowTitle(s, own), 'Kelmo', 'the client\'s own window');

    const listed = [
      { title: 'Green – ünïcode ☀', colour: GREEN, geometry: '1001x701+1400+40' },
      { title: 'Yellow', colour: YELLOW, geometry: '400x300+2000+500' },
      { title: 'Kelmo ', colour: MAGENTA, geometry: '120x80+500+750' }, // not exactly "Kelmo"
    ];
    const unlisted = [
      { title: 'Kelmo', colour: RED, geometry: '120x80+300+750' },
      { title: ' \u00a0\u3000', colour: RED, geometry: '120x80+100+750' },
      { title: undefined, colour: RED, geometry: '120x80+700+750' },
    ];
    for (const w of [...listed, ...unlisted]) w.window = await PaintWindow.open(s, w);
    // Listed, but a minimised window gives no frame, hence no thumbnail, and is left out then.
    const minimised = { title: 'Minimised', colour: RED, geometry: '200x100+900+750' };
    minimised.window = await PaintWindow.open(s, minimised);
    await minimised.window.send('minimise');
    listed.push(minimised);

    const plain = await page.invoke('screen_sources', { thumbs: false });
    assert.equal(plain.ok, true, plain.error);
    const expected = [
      { kind: 'screen', title: 'Screen 1', thumb: null },
      { kind: 'screen', title: 'Screen 2', thumb: null },
      ...listed.map((w) => ({ id: `window:${w.window.id}`, kind: 'window', title: w.title, thumb: null })),
    ];
    const byOrder = (list) => [...list.slice(0, 2), ...list.slice(2).sort((a, b) => a.id.localeCompare(b.id))];
    const shape = (e, i) => (i < 2 ? { kind: e.kind, title: e.title, thumb: e.thumb } : e);
    assert.deepEqual(byOrder(plain.value).map(shape), byOrder(expected));
    for (const e of plain.value.slice(0, 2)) assert.match(e.id, /^screen:\d+$/);
    assert.deepEqual(Object.keys(plain.value[0]), ['id', 'kind', 'title', 'thumb']);
    assert.ok(!plain.value.some((e) => e.id === `window:${Number(own)}`), 'the client\'s own window is never listed');

    const thumbs = await page.invoke('screen_sources', { thumbs: true }, { timeout: 30_000 });
    assert.equal(thumbs.ok, true, thumbs.error);
    assert.deepEqual(thumbs.value.map((e) => e.id), plain.value.map((e) => e.id).filter((id) => id !== `window:${minimised.window.id}`),
      'the same sources with thumbnails, but for the minimised window');
    for (const [i, entry] of thumbs.value.entries()) {
      assert.equal(typeof entry.thumb, 'string', `${entry.title} has a thumbnail`);
      const image = await decodeJpeg(s, entry.thumb);
      assert.equal(image.format, 'JPEG', entry.title);
      if (i < 2) {
        // A 1280×1440 monitor: 320×360; its painted lower third is what the middle of that band shows.
        assert.deepEqual([image.width, image.height], [320, 360], entry.title);
        const seen = image.pixel(160, 300);
        assert.ok(near(seen, PAINTED[i].colour), `${entry.title} shows ${JSON.stringify(seen)}`);
      } else {
        const w = listed.find((l) => `window:${l.window.id}` === entry.id);
        const [width, height] = w.geometry.split('+')[0].split('x').map(Number);
        const tw = Math.min(width, 320);
        assert.deepEqual([image.width, image.height], [tw, Math.max(1, Math.floor((height * tw) / width))], entry.title);
        const seen = image.pixel(Math.floor(image.width / 2), Math.floor(image.height / 2));
        assert.ok(near(seen, w.colour), `${entry.title} shows ${JSON.stringify(seen)}`);
      }
    }
  });

e2eTest('a shared window reaches the peer at its fitted size and rate, covered, resized and minimised',
  { skip, timeout: 150_000, session: DESKTOP }, async (s, t) => {
    const peer = await TestPeer.start(s);
    const { page } = await client(s);
    const green = await PaintWindow.open(s, { title: 'Shared', colour: GREEN, geometry: '1001x701+1200+40' });
    const sourceId = `window:${green.id}`;

    // 1001×701 is captured as 1000×700 (even sides) and fitted into 640×640.
    await share(page, peer, sourceId, 'sharer-30', { width: 640, height: 640, fps: 30 });
    const first = await peer.waitForTrack('sharer-30', (t) => t.decodedWidth === 640 && t.decodedHeight === 448,
      { what: '640×448 frames' });
    assert.equal(first.source, 'SCREEN_SHARE');
    await sleep(3500);
    let track = await peer.track('sharer-30', 'screen', 3000);
    assert.equal(track.codec, 'video/VP9');
    t.diagnostic(`30 fps requested: ${track.fps.toFixed(1)} decoded, centre ${JSON.stringify(track.centre)}`);
    assert.ok(Math.abs(track.fps - 30) <= 3, `30 fps requested, ${track.fps} decoded`);
    assert.deepEqual(track.sizesInWindow, ['640x448']);
    assert.ok(near(track.centre, GREEN), `the window's colour arrives: ${JSON.stringify(track.centre)}`);

    // Covered by another window: the shared one still arrives whole.
    const cover = await PaintWindow.open(s, { title: 'Cover', colour: RED, geometry: '1100x800+1150+20' });
    await cover.send('raise');
    await sleep(1500);
    track = await peer.track('sharer-30', 'screen', 1000);
    assert.ok(near(track.centre, GREEN), `covered, the window still arrives: ${JSON.stringify(track.centre)}`);
    assert.ok(track.framesInWindow > 20, `covered, frames keep coming: ${track.framesInWindow} in 1 s`);

    // The picker's listing, which captures the same window for its thumbnail, leaves the share alone.
    const listing = await page.invoke('screen_sources', { thumbs: true }, { timeout: 30_000 });
    assert.ok(listing.value.some((e) => e.id === sourceId && e.thumb), 'the shared window has a thumbnail');
    await sleep(1000);
    track = await peer.track('sharer-30', 'screen', 1000);
    assert.ok(track.framesInWindow > 20 && near(track.centre, GREEN), `after the listing: ${JSON.stringify(track)}`);

    // Resized: frames follow (800×600 fitted into 640×640 is 640×480).
    await green.send('resize 801 601');
    await peer.waitForTrack('sharer-30', (t) => t.decodedWidth === 640 && t.decodedHeight === 480, { what: '640×480 frames' });

    // Minimised: no frames, the share stays live; restored: frames again.
    const before = page.events.length;
    await green.send('minimise');
    await sleep(1500);
    track = await peer.track('sharer-30', 'screen', 1000);
    assert.equal(track.framesInWindow, 0, 'no frames while minimised');
    await green.send('restore');
    await peer.waitForTrack('sharer-30', (t) => t.framesInWindow > 10, { what: 'frames after the restore', windowMs: 1000 });
    assert.deepEqual(screenEvents(page, before), [], 'minimising did not end the share');

    // Stopped by the page: the event, and the peer sees the participant leave and the track end.
    assert.deepEqual(await page.invoke('screen_stop', {}), { ok: true, value: null });
    await page.waitForEvent(SCREEN, { since: before, match: (e) => e.detail?.live === false });
    assert.deepEqual(screenEvents(page, before), ['{"live":false,"reason":"stopped"}']);
    await peer.waitForTrack('sharer-30', (t) => t.ended, { what: 'the track to end' });
    assert.equal((await peer.participant('sharer-30')).state, 'left');
    assert.deepEqual(await page.invoke('screen_stop', {}), { ok: true, value: null }, 'a second stop');

    // 60 frames per second.
    await share(page, peer, sourceId, 'sharer-60', { width: 640, height: 640, fps: 60 });
    await peer.waitForTrack('sharer-60', (t) => t.decodedWidth === 640 && t.decodedHeight === 480, { what: '640×480 frames at 60' });
    await sleep(3500);
    track = await peer.track('sharer-60', 'screen', 3000);
    t.diagnostic(`60 fps requested: ${track.fps.toFixed(1)} decoded, centre ${JSON.stringify(track.centre)}`);
    assert.ok(Math.abs(track.fps - 60) <= 6, `60 fps requested, ${track.fps} decoded`);
    assert.ok(near(track.centre, GREEN), `at 60 fps the window's colour arrives: ${JSON.stringify(track.centre)}`);
    await sleep(1500);
    assert.deepEqual(screenEvents(page, before), ['{"live":false,"reason":"stopped"}', '{"live":true,"reason":""}'],
      'one event per change, no more');
  });

e2eTest('shares of windows and a monitor end replaced, source-closed, disconnected, stopped; failed starts send nothing',
  { skip, timeout: 150_000, session: DESKTOP }, async (s) => {
    await setMonitors(s, MONITORS);
    // The right monitor is all one colour; the windows stay on the left one.
    await PaintWindow.open(s, { colour: PAINTED[1].colour, geometry: '1280x1440+1280+0', override: true });
    const peer = await TestPeer.start(s);
    const { page } = await client(s);
    const a = await PaintWindow.open(s, { title: 'Window A', colour: GREEN, geometry: '640x360+40+760' });
    const b = await PaintWindow.open(s, { title: 'Window B', colour: YELLOW, geometry: '560x360+700+760' });

    const unreachable = 'ws://127.0.0.1:9'; // nothing listens there in the run's namespace
    const badToken = await peer.token('mallory', 'share-room', 'not-the-secret-not-the-secret-at-all');
    const failures = [
      { what: 'a source id that does not parse', opts: startOptions('window:12abc', peer.url, await peer.token('x')),
        answer: (e) => e === 'Unknown screen or window.' },
      { what: 'a window that does not exist', opts: startOptions('window:4294967295', peer.url, await peer.token('x')),
        answer: (e) => e === 'That screen or window is gone.' },
      { what: 'a token the server refuses', opts: startOptions(`window:${a.id}`, peer.url, badToken),
        answer: (e) => e.startsWith('Couldn’t reach the voice server: ') && e.length > 34 && !e.includes(badToken) },
      { what: 'a server nobody runs', opts: startOptions(`window:${a.id}`, unreachable, await peer.token('x')),
        answer: (e) => e.startsWith('Couldn’t reach the voice server: ') && e.length > 34 },
    ];
    for (const f of failures) {
      const r = await page.invoke('screen_start', f.opts, { timeout: 30_000 });
      assert.equal(r.ok, false, f.what);
      assert.ok(f.answer(r.error), `${f.what}: ${r.error}`);
    }
    await sleep(1500);
    assert.deepEqual(screenEvents(page), [], 'failed starts send no event');
    assert.equal(await peer.participant('mallory'), null, 'a refused token never joined');

    // A second start replaces the first.
    await share(page, peer, `window:${a.id}`, 'first');
    await peer.waitForTrack('first', (t) => near(t.centre, GREEN), { what: 'window A' });
    await share(page, peer, `window:${b.id}`, 'second');
    assert.deepEqual(screenEvents(page).slice(-3), ['{"live":true,"reason":""}', '{"live":false,"reason":"replaced"}',
      '{"live":true,"reason":""}']);
    await peer.waitForTrack('second', (t) => near(t.centre, YELLOW), { what: 'window B' });
    assert.equal((await peer.participant('first')).state, 'left', 'the replaced share left its room');

    // The shared window closes.
    let since = page.events.length;
    await b.close();
    await page.waitForEvent(SCREEN, { since });
    await peer.waitForTrack('second', (t) => t.ended, { what: 'the closed window\'s track to end' });

    // The server drops the participant, with a leave request or by just closing the connection.
    for (const mode of ['leave', 'close']) {
      await share(page, peer, `window:${a.id}`, `dropped-${mode}`);
      await peer.waitForTrack(`dropped-${mode}`, (t) => t.framesTotal > 0, { what: 'frames' });
      const dropped = page.events.length;
      await peer.drop(`dropped-${mode}`, mode);
      await page.waitForEvent(SCREEN, { since: dropped, timeout: 15_000 });
    }

    // A monitor: 1280×1440 fitted into 640×640 is 568.9 × 640, an even 568 × 640.
    const listing = await page.invoke('screen_sources', { thumbs: false });
    const right = listing.value.find((e) => e.title === 'Screen 2');
    await share(page, peer, right.id, 'monitor', { width: 640, height: 640 });
    const monitor = await peer.waitForTrack('monitor', (t) => t.decodedWidth === 568 && t.decodedHeight === 640
      && near(t.centre, PAINTED[1].colour), { what: 'the right monitor at 568×640' });
    assert.equal(monitor.source, 'SCREEN_SHARE');
    assert.deepEqual(await page.invoke('screen_stop', {}), { ok: true, value: null });

    // Two starts at once: one after the other, the later replacing the earlier.
    const overlapping = [startOptions(`window:${a.id}`, peer.url, await peer.token('overlap-a')),
      startOptions(right.id, peer.url, await peer.token('overlap-b'))];
    const both = await page.eval(`const ipc = window.__KELMO_IPC__;
      const answer = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
      return Promise.all(${JSON.stringify(overlapping)}.map((args) => answer(ipc.invoke('screen_start', args))));`,
    { timeout: 40_000 });
    assert.deepEqual(both, [{ ok: true, value: null }, { ok: true, value: null }]);
    const states = [(await peer.participant('overlap-a')).state, (await peer.participant('overlap-b')).state];
    assert.deepEqual([...states].sort(), ['joined', 'left'], 'one share left its room, the other stays');
    assert.deepEqual(await page.invoke('screen_stop', {}), { ok: true, value: null });

    since = page.events.length;
    assert.deepEqual(await page.invoke('screen_stop', {}), { ok: true, value: null });
    await sleep(1500);
    assert.deepEqual(screenEvents(page), [
      '{"live":true,"reason":""}', '{"live":false,"reason":"replaced"}', '{"live":true,"reason":""}',
      '{"live":false,"reason":"source-closed"}',
      '{"live":true,"reason":""}', '{"live":false,"reason":"disconnected"}',
      '{"live":true,"reason":""}', '{"live":false,"reason":"disconnected"}',
      '{"live":true,"reason":""}', '{"live":false,"reason":"stopped"}',
      '{"live":true,"reason":""}', '{"live":false,"reason":"replaced"}', '{"live":true,"reason":""}',
      '{"live":false,"reason":"stopped"}',
    ], 'every share ended once, with its reason; a stop with nothing shared sends nothing');
    assert.equal(page.events.length, since);
  });
