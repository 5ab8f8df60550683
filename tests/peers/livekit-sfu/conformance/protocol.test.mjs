// The peer's LiveKit protocol seen without an SDK: the HTTP routes as the server serves them, the
// join response, the track info, and the signal resume as LiveKit's clients (and ours) ask for it:
// the same query again with reconnect=1&sid=<participant sid>.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import {
  AddTrackRequest,
  ClientInfo,
  ClientInfo_SDK,
  ConnectionSettings,
  DisconnectReason,
  JoinRequest,
  SimulcastCodec,
  TrackSource,
  TrackType,
  VideoLayer,
  WrappedJoinRequest,
  WrappedJoinRequest_Compression,
} from '@livekit/protocol';
import { Peer } from './lib/peer.mjs';
import { Signal } from './lib/signal.mjs';

// join_request as livekit-client sends it: a gzipped JoinRequest in a WrappedJoinRequest, in
// base64 with + and / made URL-safe and the padding kept.
function joinRequestParam(fields = {}) {
  const join = new JoinRequest({
    clientInfo: new ClientInfo({ sdk: ClientInfo_SDK.JS, version: '2.25.0', protocol: 16 }),
    connectionSettings: new ConnectionSettings({ autoSubscribe: false }),
    ...fields,
  });
  const wrapped = new WrappedJoinRequest({
    compression: WrappedJoinRequest_Compression.GZIP,
    joinRequest: zlib.gzipSync(join.toBinary()),
  });
  return Buffer.from(wrapped.toBinary()).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
}

// The ICE user fragment of an SDP.
const ufrag = (sdp) => sdp.match(/^a=ice-ufrag:(\S+)/m)?.[1];

describe('the peer\'s LiveKit protocol', () => {
  let peer;
  let good;
  let bad;

  before(async () => {
    peer = await Peer.start(['--ping-interval', '1', '--ping-timeout', '3']);
    good = await peer.token('alice', 'protocol');
    bad = await peer.token('alice', 'protocol', 'not-the-secret-not-the-secret-0123');
  });

  after(async () => {
    await peer?.stop();
  });

  test('HTTP routes: token from the header first, then the query; v1 needs a join request; any origin', async () => {
    const cases = [
      { what: 'query token', path: `/rtc/validate?access_token=${good}`, status: 200 },
      { what: 'header token', path: '/rtc/validate', headers: { Authorization: `Bearer ${good}` }, status: 200 },
      { what: 'header before query', path: `/rtc/validate?access_token=${good}`, headers: { Authorization: `Bearer ${bad}` }, status: 401 },
      { what: 'refused token', path: `/rtc/validate?access_token=${bad}`, status: 401 },
      { what: 'no token', path: '/rtc/validate', status: 401 },
      { what: 'v1 with its join request', path: `/rtc/v1/validate?access_token=${good}&join_request=${joinRequestParam()}`, status: 200 },
      { what: 'v1 with the header token', path: `/rtc/v1/validate?join_request=${joinRequestParam()}`, headers: { Authorization: `Bearer ${good}` }, status: 200 },
      { what: 'v1 without a join request', path: `/rtc/v1/validate?access_token=${good}`, status: 400 },
      { what: 'v1 with a join request that is no protobuf', path: `/rtc/v1/validate?access_token=${good}&join_request=AAAA`, status: 400 },
      { what: 'preflight', method: 'OPTIONS', path: '/rtc/v1/validate', headers: { 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'authorization' }, status: 204 },
    ];
    for (const c of cases) {
      const res = await fetch(peer.httpUrl + c.path, { method: c.method ?? 'GET', headers: { Origin: 'http://127.0.0.9:1234', ...c.headers } });
      assert.equal(res.status, c.status, `${c.what}: ${await res.text()}`);
      assert.equal(res.headers.get('access-control-allow-origin'), '*', `${c.what}: no CORS`);
      if (c.method === 'OPTIONS') assert.match(res.headers.get('access-control-allow-headers') ?? '', /authorization/i, c.what);
    }
    // The WebSocket upgrade takes the header token too.
    const signal = await Signal.open(`${peer.url}/rtc?auto_subscribe=0&sdk=cpp&protocol=16`, { Authorization: `Bearer ${good}` });
    assert.equal((await signal.first()).case, 'join');
    await signal.close();
    await assert.rejects(Signal.open(`${peer.url}/rtc/v1?access_token=${good}`), { status: 400 });
  });

  test('the join response and the track info carry what current clients read', async () => {
    const signal = await Signal.open(`${peer.url}/rtc?access_token=${good}&auto_subscribe=0&sdk=cpp&protocol=16`);
    const join = await signal.next('join');
    assert.equal(join.serverInfo.protocol, 16);
    assert.match(join.serverInfo.version, /^1\.\d+\.\d+$/);
    assert.equal(join.serverVersion, join.serverInfo.version);
    assert.ok(join.clientConfiguration, 'no client configuration');
    assert.equal(join.subscriberPrimary, true);
    assert.equal(join.pingInterval, 1);
    assert.equal(join.pingTimeout, 3);
    assert.match(join.participant.sid, /^PA_/);

    signal.send('addTrack', new AddTrackRequest({
      cid: 'screen-cid', name: 'screen', type: TrackType.VIDEO, source: TrackSource.SCREEN_SHARE, width: 1280, height: 720,
      layers: [new VideoLayer({ width: 1280, height: 720, bitrate: 2_000_000 })],
      simulcastCodecs: [new SimulcastCodec({ codec: 'vp9', cid: 'screen-cid' })],
    }));
    const { track } = await signal.next('trackPublished');
    assert.equal(track.mimeType, 'video/vp9');
    assert.equal(track.stream, 'screen');
    assert.equal(track.codecs.length, 1);
    assert.equal(track.codecs[0].mimeType, 'video/vp9');
    assert.equal(track.codecs[0].cid, 'screen-cid');
    assert.deepEqual(track.codecs[0].layers.map((l) => l.bitrate), [2_000_000]);
    await signal.close();
  });

  test('a signal resume (reconnect=1&sid=…) keeps the participant and restarts the subscriber ICE', async () => {
    const query = `access_token=${await peer.token('resumer', 'protocol')}&auto_subscribe=0&sdk=cpp&protocol=16`;
    const first = await Signal.open(`${peer.url}/rtc?${query}`);
    const join = await first.next('join');
    const offer = await first.next('offer');
    await first.close(); // dropped without a leave

    const resumed = await Signal.open(`${peer.url}/rtc?${query}&reconnect=1&sid=${join.participant.sid}&reconnect_reason=1`);
    assert.equal((await resumed.first()).case, 'reconnect', 'a resume is answered with a reconnect response, not a join');
    const reconnect = await resumed.next('reconnect');
    assert.equal(reconnect.serverInfo.protocol, 16);
    const restart = await resumed.next('offer');
    assert.notEqual(ufrag(restart.sdp), ufrag(offer.sdp), 'the new subscriber offer restarts ICE');
    assert.ok(restart.id > offer.id, 'offer ids grow');

    const seen = await peer.participant('resumer');
    assert.equal(seen.sid, join.participant.sid);
    assert.equal(seen.state, 'joined');
    assert.deepEqual(seen.resumes.map((r) => [r.reason, r.path]), [['RR_SIGNAL_DISCONNECTED', 'v0']]);
    assert.equal((await peer.sessions('resumer')).length, 1, 'no second session');
    resumed.send('leave', {});
    await resumed.closed;
  });

  test('a participant gone from the room is not resumed, and one never resumed is gone at the ping timeout', async () => {
    const query = `access_token=${await peer.token('removed', 'protocol')}&auto_subscribe=0&sdk=cpp&protocol=16`;
    const first = await Signal.open(`${peer.url}/rtc?${query}`);
    const join = await first.next('join');
    assert.ok(await peer.drop('removed', 'close'), 'the peer removes the participant');
    await first.closed;
    const refused = await Signal.open(`${peer.url}/rtc?${query}&reconnect=1&sid=${join.participant.sid}`);
    const leave = await refused.next('leave');
    assert.equal(leave.canReconnect, true, 'the client may join anew');
    assert.equal(leave.reason, DisconnectReason.STATE_MISMATCH);
    await refused.closed;

    // Dropped without a leave and never resumed: the peer keeps the participant for a resume until
    // the ping timeout (3 s here), then it is gone.
    const second = await Signal.open(`${peer.url}/rtc?${query}`);
    await second.next('join');
    await second.close();
    assert.equal((await peer.participant('removed')).state, 'joined');
    const gone = await peer.waitFor('removed', (p) => p.state !== 'joined', 6000);
    assert.equal(gone.state, 'gone');
  });
});
