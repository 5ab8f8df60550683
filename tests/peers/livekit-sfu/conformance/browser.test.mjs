// livekit-client (LiveKit's browser SDK) in headless Chromium, with its default settings, against
// the test peer: a canvas published as a screen share with VP9 preferred is negotiated and decoded
// as VP9, a forced signal reconnect resumes the same participant, leaving is seen, and a refused
// token is explained to the page across origins.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Peer, sleep } from './lib/peer.mjs';
import { openPage } from './lib/browser.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
const FPS = 30;
const CAP = 2_000_000;

// The payload types of one codec in a media section, and the section's order of payload types.
function codecOrder(section) {
  const lines = section.split('\r\n');
  const order = lines[0].split(' ').slice(3);
  const named = (codec) => lines.map((l) => l.match(/^a=rtpmap:(\d+) ([^/]+)\//)).filter((m) => m && m[2] === codec).map((m) => m[1]);
  return { order, vp8: named('VP8'), vp9: named('VP9') };
}

describe('livekit-client in Chromium against the peer', () => {
  let peer;
  let browser;
  let published;

  before(async () => {
    peer = await Peer.start();
    browser = await openPage();
  });

  after(async () => {
    await browser?.close();
    await peer?.stop();
  });

  const call = (fn, ...args) => browser.page.evaluate(fn, args).catch((e) => {
    throw new Error(`${e.message}\npage log:\n${browser.log.slice(-30).join('\n')}`);
  });

  test('publishes a canvas as a VP9 screen share that the peer negotiates and decodes as VP9', async () => {
    const token = await peer.token('web', 'conformance');
    published = await call(([url, tok, o]) => window.kelmo.publish(url, tok, o), peer.url, token,
      { width: WIDTH, height: HEIGHT, fps: FPS, maxBitrate: CAP });
    assert.equal(published.mimeType, 'video/vp9');

    const seen = await peer.waitFor('web', (p) => p.tracks[0]?.framesTotal > 0, 15_000);
    assert.ok(seen, 'the peer saw no participant "web"');
    assert.equal(seen.signalPath, 'v1', 'the client fell back from /rtc/v1 to /rtc');
    assert.equal(seen.params.sdk, 'js');
    const added = seen.tracks[0];
    assert.equal(added.sid, published.trackSid);
    assert.equal(added.source, 'SCREEN_SHARE');
    assert.deepEqual(added.simulcastCodecs.map((c) => c.codec), ['vp9'], 'the add-track request asks for VP9');
    assert.deepEqual(added.layers.map((l) => l.bitrate), [CAP], 'one encoding at the cap');
    // The browser offers VP8 first whatever the request says: only the peer's reordering makes
    // VP9 the negotiated codec.
    const offer = seen.publisherOffers.at(-1).sdp;
    const section = offer.split(/\r\n(?=m=)/).filter((s) => s.startsWith('m=video') && s.includes(`a=msid:`) && s.includes(added.cid)).at(-1);
    assert.ok(section, 'the offer has a video section for the track');
    const { order, vp8, vp9 } = codecOrder(section);
    assert.ok(order.indexOf(vp8[0]) < order.indexOf(vp9[0]), 'the browser offered VP9 first: the reordering goes unchecked');

    await sleep(5000);
    const now = await peer.participant('web', 3000);
    const sender = await call(() => window.kelmo.senderStats());
    const video = now.tracks[0];
    assert.equal(video.codec, 'video/VP9');
    assert.deepEqual(video.sizesInWindow, [`${WIDTH}x${HEIGHT}`]);
    // The browser's encoder sets the rate (it drops frames when the machine is busy); the peer must
    // decode what it sends.
    assert.ok(sender.sentFps >= FPS / 2, `the browser sent only ${sender.sentFps} fps: ${JSON.stringify(sender)}`);
    assert.ok(Math.abs(video.fps - sender.sentFps) <= Math.max(3, sender.sentFps * 0.15), `decoded ${video.fps} fps of ${sender.sentFps} sent`);
    // Chrome's VP9 encoder overshoots its target by up to a tenth over a few seconds.
    assert.ok(video.bitrate > 0 && video.bitrate <= CAP * 1.2, `bitrate ${video.bitrate} against a cap of ${CAP}`);
  });

  test('a forced signal reconnect resumes the same participant, its video still decoded', async () => {
    const before = await peer.participant('web');
    assert.ok(before?.tracks[0]?.framesTotal > 0, 'needs the publication of the previous test');
    const resumed = await call(() => window.kelmo.resume());
    assert.equal(resumed.participantSid, before.sid);
    const after = await peer.waitFor('web', (p) => p.resumes.length > 0 && p.signalConnected, 5000);
    assert.equal(after.sid, before.sid, 'resumed as the same participant');
    assert.equal(after.resumes.length, 1);
    assert.equal((await peer.sessions('web')).length, 1, 'the peer kept a second session of "web"');
    const events = await call(() => window.kelmo.events);
    assert.ok(!events.includes('disconnected'), `the client gave up the room: ${events.join(', ')}`);

    await sleep(3000);
    const later = await peer.participant('web', 2000);
    const sender = await call(() => window.kelmo.senderStats());
    assert.ok(later.iceRestarts >= 1, 'the publisher connection restarted ICE');
    assert.ok(later.tracks[0].fps >= Math.min(sender.sentFps, FPS) * 0.8 && later.tracks[0].fps > 0,
      `decoded ${later.tracks[0].fps} fps after the resume, ${sender.sentFps} sent`);
  });

  test('leaving is seen by the peer', async () => {
    await call(() => window.kelmo.leave());
    const seen = await peer.waitFor('web', (p) => p.state !== 'joined', 5000);
    assert.equal(seen.state, 'left');
    assert.equal(seen.leave.reason, 'CLIENT_INITIATED');
  });

  test('a refused token is explained to the page, whose origin is not the peer\'s', async () => {
    const bad = await peer.token('intruder', 'conformance', 'not-the-secret-not-the-secret-0123');
    const result = await call(([url, tok]) => window.kelmo.join(url, tok), peer.url, bad);
    assert.equal(result.joined, false);
    // Without CORS on the validate route the page cannot read why, and calls the server unreachable.
    assert.equal(result.reason, 'NotAllowed', JSON.stringify(result));
    assert.equal(result.status, 401);
    assert.match(result.message, /invalid token/, 'the peer\'s reason reaches the page');
  });
});
