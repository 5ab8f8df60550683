// @livekit/rtc-node (LiveKit's Node SDK over its Rust core and libwebrtc), with its default
// settings, against the test peer: it joins, publishes a VP9 screen share that the peer decodes,
// resumes after a forced signal reconnect, and leaves. A second participant watches.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LocalVideoTrack,
  Room,
  RoomEvent,
  SimulateScenarioKind,
  TrackPublishOptions,
  TrackSource,
  VideoBufferType,
  VideoCodec,
  VideoFrame,
  VideoSource,
  dispose,
} from '@livekit/rtc-node';
import { Peer, sleep } from './lib/peer.mjs';
import { makeFrame, pump } from './lib/frames.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
const FPS = 30;
const CAP = 2_000_000;

// Resolves with the first `event` of `emitter` for which pred holds; rejects after timeoutMs.
function once(emitter, event, timeoutMs, pred = () => true) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(event, on);
      reject(new Error(`no ${event} within ${timeoutMs} ms`));
    }, timeoutMs);
    const on = (...args) => {
      if (!pred(...args)) return;
      clearTimeout(timer);
      emitter.off(event, on);
      resolve(args);
    };
    emitter.on(event, on);
  });
}

describe('@livekit/rtc-node against the peer', () => {
  let peer;
  let sharer;
  let observer;
  let frames;
  let publication;
  const sharerEvents = [];
  const observerEvents = [];

  before(async () => {
    peer = await Peer.start();
    observer = new Room();
    for (const e of [RoomEvent.ParticipantConnected, RoomEvent.ParticipantDisconnected, RoomEvent.TrackPublished]) {
      observer.on(e, (p) => observerEvents.push({ event: e, identity: p?.identity ?? p?.participant?.identity }));
    }
    // The observer only watches; it subscribes to nothing.
    await observer.connect(peer.url, await peer.token('observer', 'conformance'), { autoSubscribe: false, dynacast: false });
    sharer = new Room();
    for (const e of [RoomEvent.Reconnecting, RoomEvent.Reconnected, RoomEvent.Disconnected]) sharer.on(e, () => sharerEvents.push(e));
  });

  after(async () => {
    frames?.stop();
    await sharer?.disconnect().catch(() => {});
    await observer?.disconnect().catch(() => {});
    await dispose();
    await peer?.stop();
  });

  test('joins with its defaults and publishes a VP9 screen share that the peer decodes at the pushed rate', async () => {
    // Defaults: the token goes in an Authorization header and the join request to /rtc/v1.
    await sharer.connect(peer.url, await peer.token('sharer', 'conformance'));
    assert.equal(sharer.name, 'conformance');

    const source = new VideoSource(WIDTH, HEIGHT);
    const track = LocalVideoTrack.createVideoTrack('screen', source);
    frames = pump(FPS, (n) => source.captureFrame(new VideoFrame(makeFrame(WIDTH, HEIGHT, n), WIDTH, HEIGHT, VideoBufferType.I420)));
    const published = once(observer, RoomEvent.TrackPublished, 15_000, (pub, p) => p.identity === 'sharer');
    publication = await sharer.localParticipant.publishTrack(track, new TrackPublishOptions({
      source: TrackSource.SOURCE_SCREENSHARE,
      videoCodec: VideoCodec.VP9,
      simulcast: false,
      videoEncoding: { maxBitrate: BigInt(CAP), maxFramerate: FPS },
    }));

    const seen = await peer.waitFor('sharer', (p) => p.tracks[0]?.framesTotal > 0, 15_000);
    assert.ok(seen, 'the peer saw no participant "sharer"');
    assert.equal(seen.signalPath, 'v1', 'the SDK fell back from /rtc/v1 to /rtc');
    assert.equal(seen.params.sdk, 'node');
    assert.equal(seen.tracks.length, 1);
    const added = seen.tracks[0];
    assert.equal(publication.sid, added.sid, 'the publication carries the sid the peer gave');
    assert.equal(added.source, 'SCREEN_SHARE');
    assert.equal(added.width, WIDTH);
    assert.equal(added.height, HEIGHT);
    assert.deepEqual(added.layers.map((l) => l.bitrate), [CAP], 'one encoding at the cap');

    // The other participant learns of the track from the participant update sent once media flows.
    const [remotePub] = await published;
    assert.equal(remotePub.sid, publication.sid);
    assert.equal(remotePub.mimeType.toLowerCase(), 'video/vp9');

    await sleep(5000); // rate control settles
    const now = await peer.participant('sharer', 3000);
    const video = now.tracks[0];
    assert.equal(video.codec, 'video/VP9');
    assert.deepEqual(video.sizesInWindow, [`${WIDTH}x${HEIGHT}`]);
    assert.ok(video.fps >= FPS * 0.85 && video.fps <= FPS * 1.05, `decoded ${video.fps} fps of ${FPS} pushed`);
    assert.ok(video.bitrate > 0 && video.bitrate <= CAP * 1.1, `bitrate ${video.bitrate} against a cap of ${CAP}`);
  });

  test('a forced signal reconnect resumes the same participant, its video still decoded', async () => {
    const before = await peer.participant('sharer');
    assert.ok(before?.tracks[0]?.framesTotal > 0, 'needs the publication of the previous test');
    const reconnected = once(sharer, RoomEvent.Reconnected, 20_000);
    await sharer.simulateScenario(SimulateScenarioKind.SIMULATE_SIGNAL_RECONNECT);
    await reconnected;

    const after = await peer.waitFor('sharer', (p) => p.resumes.length > 0 && p.signalConnected, 5000);
    assert.equal(after.sid, before.sid, 'resumed as the same participant');
    assert.equal(after.state, 'joined');
    assert.equal(after.resumes.length, 1);
    assert.equal(sharer.localParticipant.sid, before.sid);
    const sessions = await peer.sessions('sharer');
    assert.equal(sessions.length, 1, `the peer kept ${sessions.length} sessions of "sharer"`);
    assert.ok(!sharerEvents.includes(RoomEvent.Disconnected), 'the SDK gave up the room');
    assert.ok(!observerEvents.some((e) => e.event === RoomEvent.ParticipantDisconnected), 'the observer saw the sharer leave');

    await sleep(3000);
    const later = await peer.participant('sharer', 2000);
    assert.ok(later.iceRestarts >= 1, 'the publisher connection restarted ICE');
    assert.ok(later.tracks[0].fps >= FPS * 0.8, `decoded ${later.tracks[0].fps} fps after the resume`);
    assert.equal(later.tracks[0].sid, publication.sid, 'the same publication goes on');
  });

  test('leaving is seen by the peer and by the other participant', async () => {
    const gone = once(observer, RoomEvent.ParticipantDisconnected, 10_000, (p) => p.identity === 'sharer');
    await sharer.disconnect();
    const seen = await peer.waitFor('sharer', (p) => p.state !== 'joined', 5000);
    assert.equal(seen.state, 'left');
    assert.equal(seen.leave.reason, 'CLIENT_INITIATED');
    await gone;
  });
});
