#!/usr/bin/env node
// A local LiveKit peer for tests: it speaks LiveKit's signalling protocol (the published
// @livekit/protocol messages over a WebSocket at /rtc), checks access tokens with LiveKit's server
// SDK, and answers the client's peer connections with a real libwebrtc peer (@roamhq/wrtc) that
// decodes the published video. Test code only: one process, no SFU forwarding, no persistence.
//
//   node server.mjs [--host 127.0.0.1] [--port 0] [--api-key K] [--api-secret S]
//                   [--tls-cert FILE --tls-key FILE] [--ping-interval S] [--ping-timeout S]
//
// stdout carries one JSON object per line; the first is {"event":"listening","port":N,...}.
// A control interface under /_test/ (same port) mints tokens, reports what the peer saw and drops
// participants; see README.md.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';
import wrtc from '@roamhq/wrtc';
import {
  Codec,
  DisconnectReason,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  Pong,
  Room,
  ServerInfo,
  ServerInfo_Edition,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  SignalTarget,
  TrackInfo,
  TrackPublishedResponse,
  TrackSource,
  TrackType,
  TrickleRequest,
} from '@livekit/protocol';
import { AccessToken, TokenVerifier } from 'livekit-server-sdk';
import { decodeStamp } from './stamp.mjs';

const { RTCPeerConnection, nonstandard } = wrtc;

// ---------------------------------------------------------------------------------------------
// Options

function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1',
    port: 0,
    apiKey: 'devkey',
    apiSecret: 'devsecret-devsecret-devsecret-0123',
    tlsCert: null,
    tlsKey: null,
    pingInterval: 5,
    pingTimeout: 15,
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    switch (key) {
      case '--host': opts.host = value; break;
      case '--port': opts.port = Number(value); break;
      case '--api-key': opts.apiKey = value; break;
      case '--api-secret': opts.apiSecret = value; break;
      case '--tls-cert': opts.tlsCert = value; break;
      case '--tls-key': opts.tlsKey = value; break;
      case '--ping-interval': opts.pingInterval = Number(value); break;
      case '--ping-timeout': opts.pingTimeout = Number(value); break;
      default:
        console.error(`unknown option ${key}`);
        process.exit(2);
    }
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const verifier = new TokenVerifier(opts.apiKey, opts.apiSecret);
const report = (event) => process.stdout.write(JSON.stringify({ ...event, at: Date.now() }) + '\n');
const id = (prefix) => prefix + crypto.randomBytes(6).toString('hex');
const now = () => Date.now();

// ---------------------------------------------------------------------------------------------
// Rooms and participants

const rooms = new Map(); // name -> { sid, name, createdAt, participants: Map<identity, Participant> }

function roomNamed(name) {
  let room = rooms.get(name);
  if (!room) {
    room = { sid: id('RM_'), name, createdAt: now(), participants: new Map() };
    rooms.set(name, room);
  }
  return room;
}

// What the peer learnt of one published track.
// The mean colour (BT.601 limited range turned into RGB) of the 8×8 pixels at the middle of an
// I420 frame, so that a test can tell what picture arrived.
function centreColour(i420, width, height) {
  const cw = width >> 1;
  const ySize = width * height;
  const [x0, y0] = [(width >> 1) - 4, (height >> 1) - 4];
  let [y, u, v] = [0, 0, 0];
  for (let dy = 0; dy < 8; dy += 1) {
    for (let dx = 0; dx < 8; dx += 1) {
      const [px, py] = [x0 + dx, y0 + dy];
      const c = (py >> 1) * cw + (px >> 1);
      y += i420[py * width + px];
      u += i420[ySize + c];
      v += i420[ySize + (ySize >> 2) + c];
    }
  }
  const [Y, U, V] = [(y / 64 - 16) * 1.164, u / 64 - 128, v / 64 - 128];
  const clamp = (n) => Math.max(0, Math.min(255, Math.round(n)));
  return { r: clamp(Y + 1.596 * V), g: clamp(Y - 0.392 * U - 0.813 * V), b: clamp(Y + 2.017 * U) };
}

class TrackRecord {
  constructor(request, sid) {
    this.cid = request.cid;
    this.sid = sid;
    this.name = request.name;
    this.type = TrackType[request.type];
    this.source = TrackSource[request.source];
    this.width = request.width;
    this.height = request.height;
    this.layers = request.layers.map((l) => ({ quality: l.quality, width: l.width, height: l.height, bitrate: l.bitrate }));
    this.simulcastCodecs = request.simulcastCodecs.map((c) => ({ codec: c.codec, cid: c.cid }));
    this.sdpTrackId = null; // the track id the offer's msid carried, as the receiver saw it
    this.frames = []; // [time, width, height] of each decoded frame
    this.latencies = []; // [time, ms] of frames whose stamp could be read
    this.byteSamples = []; // [time, bytesReceived]
    this.codec = null;
    this.sink = null;
    this.centre = null; // {r, g, b} at the middle of the newest decoded frame
    this.endedAt = null; // when the receiver's track ended
  }

  onFrame(frame) {
    const t = now();
    this.frames.push([t, frame.width, frame.height]);
    this.centre = centreColour(frame.data, frame.width, frame.height);
    const stamp = decodeStamp(frame.data, frame.width, frame.height);
    if (stamp !== null) this.latencies.push([t, t - stamp]);
    const horizon = t - 60_000;
    while (this.frames.length && this.frames[0][0] < horizon) this.frames.shift();
    while (this.latencies.length && this.latencies[0][0] < horizon) this.latencies.shift();
  }

  summary(windowMs) {
    const t = now();
    const from = t - windowMs;
    const frames = this.frames.filter((f) => f[0] >= from);
    const lat = this.latencies.filter((l) => l[0] >= from).map((l) => l[1]).sort((a, b) => a - b);
    const pick = (q) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(q * lat.length))] : null);
    // Bitrate over the window from the receiver's byte counter (RTP payload bytes).
    const samples = this.byteSamples.filter((s) => s[0] >= from);
    let bitrate = null;
    if (samples.length >= 2) {
      const [a, b] = [samples[0], samples[samples.length - 1]];
      if (b[0] > a[0]) bitrate = ((b[1] - a[1]) * 8 * 1000) / (b[0] - a[0]);
    }
    const last = this.frames[this.frames.length - 1];
    return {
      cid: this.cid,
      sid: this.sid,
      name: this.name,
      type: this.type,
      source: this.source,
      width: this.width,
      height: this.height,
      layers: this.layers,
      simulcastCodecs: this.simulcastCodecs,
      sdpTrackId: this.sdpTrackId,
      codec: this.codec,
      framesTotal: this.frames.length,
      framesInWindow: frames.length,
      fps: frames.length > 1 ? ((frames.length - 1) * 1000) / (frames[frames.length - 1][0] - frames[0][0]) : 0,
      decodedWidth: last ? last[1] : 0,
      decodedHeight: last ? last[2] : 0,
      sizesInWindow: [...new Set(frames.map((f) => `${f[1]}x${f[2]}`))],
      bitrate,
      latency: { count: lat.length, p50: pick(0.5), p95: pick(0.95), max: lat.length ? lat[lat.length - 1] : null },
      centre: this.centre,
      ended: this.endedAt !== null,
    };
  }
}

class Participant {
  constructor(ws, room, claims, params) {
    this.ws = ws;
    this.room = room;
    this.sid = id('PA_');
    this.identity = claims.sub;
    this.name = claims.name ?? '';
    this.grants = claims.video ?? {};
    this.params = params;
    this.state = 'joined';
    this.leave = null;
    this.pings = 0;
    this.pingReqs = 0;
    this.lastPingAt = now();
    this.subscriberAnswered = false;
    this.subscriberConnected = false;
    this.publisherConnected = false;
    this.publisherOffers = [];
    this.tracks = new Map(); // cid -> TrackRecord
    this.pending = { subscriber: [], publisher: [] };
    this.subscriber = null;
    this.publisher = null;
    this.statsTimer = null;
    this.pingTimer = null;
    this.silent = false; // when set, pings go unanswered (a server that stopped responding)
  }

  send(message) {
    if (this.ws.readyState !== this.ws.OPEN) return;
    this.ws.send(new SignalResponse({ message }).toBinary());
  }

  info() {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state: ParticipantInfo_State.JOINED,
      joinedAt: BigInt(Math.floor(now() / 1000)),
      permission: new ParticipantPermission({
        canSubscribe: this.grants.canSubscribe ?? true,
        canPublish: this.grants.canPublish ?? true,
        canPublishData: this.grants.canPublishData ?? true,
      }),
    });
  }

  summary(windowMs) {
    return {
      identity: this.identity,
      sid: this.sid,
      room: this.room.name,
      state: this.state,
      params: this.params,
      leave: this.leave,
      pings: this.pings,
      pingReqs: this.pingReqs,
      subscriberAnswered: this.subscriberAnswered,
      subscriberConnected: this.subscriberConnected,
      publisherConnected: this.publisherConnected,
      publisherOffers: this.publisherOffers,
      tracks: [...this.tracks.values()].map((t) => t.summary(windowMs)),
    };
  }

  trickle(pc, target) {
    pc.onicecandidate = (ev) => {
      if (!ev.candidate) return;
      this.send({
        case: 'trickle',
        value: new TrickleRequest({ candidateInit: JSON.stringify(ev.candidate.toJSON()), target }),
      });
    };
  }

  async join() {
    const others = [...this.room.participants.values()].filter((p) => p !== this && p.state === 'joined');
    this.send({
      case: 'join',
      value: new JoinResponse({
        room: new Room({
          sid: this.room.sid,
          name: this.room.name,
          emptyTimeout: 300,
          creationTime: BigInt(Math.floor(this.room.createdAt / 1000)),
          numParticipants: others.length + 1,
        }),
        participant: this.info(),
        otherParticipants: others.map((p) => p.info()),
        serverVersion: '1.9.0',
        iceServers: [],
        subscriberPrimary: true,
        pingTimeout: opts.pingTimeout,
        pingInterval: opts.pingInterval,
        serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: '1.9.0', protocol: 16, nodeId: 'kelmo-test-peer' }),
        enabledPublishCodecs: ['video/VP8', 'video/VP9', 'video/H264', 'video/AV1', 'audio/opus'].map((mime) => new Codec({ mime })),
      }),
    });
    // The server offers first on the subscriber connection, with its data channels, whether or
    // not the participant subscribes to anything.
    const sub = new RTCPeerConnection();
    this.subscriber = sub;
    this.trickle(sub, SignalTarget.SUBSCRIBER);
    sub.onconnectionstatechange = () => {
      if (sub.connectionState === 'connected') {
        this.subscriberConnected = true;
        report({ event: 'subscriber-connected', identity: this.identity });
      }
    };
    sub.createDataChannel('_reliable', { ordered: true });
    sub.createDataChannel('_lossy', { ordered: false, maxRetransmits: 0 });
    const offer = await sub.createOffer();
    await sub.setLocalDescription(offer);
    this.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: offer.sdp, id: 1 }) });

    this.pingTimer = setInterval(() => {
      if (this.state === 'joined' && now() - this.lastPingAt > opts.pingTimeout * 1000) {
        report({ event: 'ping-timeout', identity: this.identity });
        this.end('ping-timeout');
        this.ws.terminate();
      }
    }, 250);
  }

  async onRequest(request) {
    const { case: kind, value } = request.message;
    switch (kind) {
      case 'answer':
        await this.subscriber.setRemoteDescription({ type: 'answer', sdp: value.sdp });
        this.subscriberAnswered = true;
        await this.flush('subscriber');
        break;
      case 'offer':
        await this.onPublisherOffer(value);
        break;
      case 'trickle': {
        const which = value.target === SignalTarget.PUBLISHER ? 'publisher' : 'subscriber';
        const candidate = JSON.parse(value.candidateInit);
        const pc = this[which];
        if (pc && pc.remoteDescription) await pc.addIceCandidate(candidate).catch((e) => report({ event: 'bad-candidate', error: String(e) }));
        else this.pending[which].push(candidate);
        break;
      }
      case 'addTrack': {
        const record = new TrackRecord(value, id('TR_'));
        this.tracks.set(value.cid, record);
        report({ event: 'add-track', identity: this.identity, track: record.summary(0) });
        this.send({
          case: 'trackPublished',
          value: new TrackPublishedResponse({
            cid: value.cid,
            track: new TrackInfo({
              sid: record.sid,
              type: value.type,
              name: value.name,
              width: value.width,
              height: value.height,
              simulcast: false,
              source: value.source,
              layers: value.layers,
              mimeType: value.simulcastCodecs[0] ? `video/${value.simulcastCodecs[0].codec}` : '',
            }),
          }),
        });
        break;
      }
      case 'ping':
        this.pings += 1;
        this.lastPingAt = now();
        if (!this.silent) this.send({ case: 'pong', value: BigInt(now()) });
        break;
      case 'pingReq':
        this.pingReqs += 1;
        this.lastPingAt = now();
        if (!this.silent) this.send({ case: 'pongResp', value: new Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(now()) }) });
        break;
      case 'leave':
        this.leave = { reason: DisconnectReason[value.reason], action: LeaveRequest_Action[value.action], canReconnect: value.canReconnect };
        report({ event: 'left', identity: this.identity, leave: this.leave });
        this.end('left');
        this.ws.close(1000);
        break;
      default:
        break; // subscriptions, layer and quality updates: nothing to do for a single peer
    }
  }

  async onPublisherOffer(offer) {
    this.publisherOffers.push({ id: offer.id, sdp: offer.sdp });
    if (!this.publisher) {
      const pub = new RTCPeerConnection();
      this.publisher = pub;
      this.trickle(pub, SignalTarget.PUBLISHER);
      pub.onconnectionstatechange = () => {
        if (pub.connectionState === 'connected') {
          this.publisherConnected = true;
          report({ event: 'publisher-connected', identity: this.identity });
        }
      };
      pub.ontrack = (ev) => this.onTrack(ev.track);
      this.statsTimer = setInterval(() => this.sampleStats(), 250);
    }
    await this.publisher.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    await this.flush('publisher');
    const answer = await this.publisher.createAnswer();
    await this.publisher.setLocalDescription(answer);
    this.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp: answer.sdp, id: offer.id }) });
  }

  onTrack(track) {
    // LiveKit matches an incoming track to its AddTrackRequest by the track id of the msid.
    let record = this.tracks.get(track.id);
    if (!record) {
      record = [...this.tracks.values()].find((t) => !t.sdpTrackId) ?? null;
      report({ event: 'unmatched-track', identity: this.identity, trackId: track.id });
    }
    if (!record) return;
    record.sdpTrackId = track.id;
    track.onended = () => {
      record.endedAt ??= now();
    };
    const sink = new nonstandard.RTCVideoSink(track);
    sink.onframe = ({ frame }) => record.onFrame(frame);
    record.sink = sink;
    report({ event: 'track', identity: this.identity, cid: record.cid, trackId: track.id });
  }

  async sampleStats() {
    if (!this.publisher) return;
    const stats = await this.publisher.getStats().catch(() => null);
    if (!stats) return;
    const codecs = new Map();
    stats.forEach((r) => {
      if (r.type === 'codec') codecs.set(r.id, r.mimeType);
    });
    stats.forEach((r) => {
      if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
      const record = [...this.tracks.values()].find((t) => t.sdpTrackId && t.sdpTrackId === r.trackIdentifier) ?? [...this.tracks.values()][0];
      if (!record) return;
      record.byteSamples.push([now(), r.bytesReceived]);
      if (record.byteSamples.length > 480) record.byteSamples.shift();
      if (r.codecId && codecs.has(r.codecId)) record.codec = codecs.get(r.codecId);
    });
  }

  async flush(which) {
    const pc = this[which];
    const pending = this.pending[which];
    this.pending[which] = [];
    for (const c of pending) await pc.addIceCandidate(c).catch((e) => report({ event: 'bad-candidate', error: String(e) }));
  }

  // The participant is no longer in the room; its media stops now or, for a server that just
  // vanished, a little later.
  end(state, mediaDelayMs = 0) {
    if (this.state !== 'joined') return;
    this.state = state;
    clearInterval(this.pingTimer);
    const stopMedia = () => {
      clearInterval(this.statsTimer);
      for (const t of this.tracks.values()) {
        t.sink?.stop();
        t.endedAt ??= now();
      }
      this.subscriber?.close();
      this.publisher?.close();
    };
    if (mediaDelayMs > 0) setTimeout(stopMedia, mediaDelayMs);
    else stopMedia();
  }

  // The server removes the participant: a leave request, then the connection closes; or the
  // connection just drops.
  drop(mode) {
    if (mode === 'close') {
      // A server that vanishes: the signalling connection drops first; its media stops later.
      report({ event: 'dropped', identity: this.identity, mode });
      this.end('dropped', 1000);
      this.ws.terminate();
      return;
    }
    this.send({
      case: 'leave',
      value: new LeaveRequest({ canReconnect: false, reason: DisconnectReason.PARTICIPANT_REMOVED, action: LeaveRequest_Action.DISCONNECT }),
    });
    report({ event: 'dropped', identity: this.identity, mode: 'leave' });
    this.end('dropped');
    setTimeout(() => this.ws.close(1000), 100);
  }
}

// ---------------------------------------------------------------------------------------------
// Tokens

async function checkToken(token) {
  if (!token) return { error: 'no access token' };
  let claims;
  try {
    claims = await verifier.verify(token);
  } catch (e) {
    return { error: `invalid token: ${e.message ?? e}` };
  }
  if (!claims.video?.roomJoin || !claims.video?.room) return { error: 'invalid token: no permission to join a room' };
  if (!claims.sub) return { error: 'invalid token: no identity' };
  return { claims };
}

async function mintToken(query) {
  const secret = query.get('secret') ?? opts.apiSecret;
  const at = new AccessToken(opts.apiKey, secret, {
    identity: query.get('identity') ?? 'tester',
    name: query.get('name') ?? undefined,
    ttl: query.get('ttl') ?? '1h',
  });
  at.addGrant({ roomJoin: true, room: query.get('room') ?? 'test-room', canPublish: true, canSubscribe: true });
  return at.toJwt();
}

// ---------------------------------------------------------------------------------------------
// HTTP: LiveKit's validate endpoint, the WebSocket upgrade, the test controls

const handler = async (req, res) => {
  const url = new URL(req.url, 'http://peer');
  const reply = (status, body, type = 'text/plain') => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  try {
    if (url.pathname.endsWith('/rtc/validate')) {
      const { error } = await checkToken(url.searchParams.get('access_token'));
      return error ? reply(401, error) : reply(200, 'success');
    }
    if (url.pathname === '/_test/token') return reply(200, await mintToken(url.searchParams));
    const windowMs = Number(url.searchParams.get('window') ?? 3000);
    if (url.pathname === '/_test/state') {
      const out = [];
      for (const room of rooms.values()) for (const p of room.participants.values()) out.push(p.summary(windowMs));
      return reply(200, { participants: out }, 'application/json');
    }
    if (url.pathname === '/_test/participant') {
      const p = findParticipant(url.searchParams.get('identity'));
      return p ? reply(200, p.summary(windowMs), 'application/json') : reply(404, 'no such participant');
    }
    if (url.pathname === '/_test/silence' && req.method === 'POST') {
      const p = findParticipant(url.searchParams.get('identity'));
      if (!p || p.state !== 'joined') return reply(404, 'no such participant');
      p.silent = true;
      return reply(200, { silent: true }, 'application/json');
    }
    if (url.pathname === '/_test/drop' && req.method === 'POST') {
      const p = findParticipant(url.searchParams.get('identity'));
      if (!p || p.state !== 'joined') return reply(404, 'no such participant');
      p.drop(url.searchParams.get('mode') ?? 'leave');
      return reply(200, { dropped: true }, 'application/json');
    }
    return reply(404, 'not found');
  } catch (e) {
    return reply(500, String(e?.stack ?? e));
  }
};

function findParticipant(identity) {
  // The newest participant of that identity.
  let found = null;
  for (const room of rooms.values()) {
    const p = room.participants.get(identity);
    if (p) found = p;
  }
  return found;
}

const server = opts.tlsCert
  ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, handler)
  : http.createServer(handler);
// The controls are also served over plain HTTP on a port of their own, so that a test harness
// needs no TLS client even when the peer speaks wss.
const control = http.createServer(handler);
const wss = new WebSocketServer({ noServer: true });

server.on('upgrade', async (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  const refuse = (status, text, message) => {
    socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(message)}\r\nConnection: close\r\n\r\n${message}`);
  };
  if (!url.pathname.endsWith('/rtc')) return refuse(404, 'Not Found', 'not found');
  const { claims, error } = await checkToken(url.searchParams.get('access_token'));
  if (error) {
    report({ event: 'refused', reason: error });
    return refuse(401, 'Unauthorized', error);
  }
  const params = {};
  for (const [key, value] of url.searchParams) if (key !== 'access_token') params[key] = value;
  wss.handleUpgrade(req, socket, head, (ws) => {
    const room = roomNamed(claims.video.room);
    const previous = room.participants.get(claims.sub);
    if (previous && previous.state === 'joined') {
      previous.send({ case: 'leave', value: new LeaveRequest({ reason: DisconnectReason.DUPLICATE_IDENTITY, action: LeaveRequest_Action.DISCONNECT }) });
      previous.end('replaced');
      previous.ws.close(1000);
    }
    const participant = new Participant(ws, room, claims, params);
    room.participants.set(claims.sub, participant);
    report({ event: 'joined', identity: participant.identity, room: room.name, params });
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      let request;
      try {
        request = SignalRequest.fromBinary(new Uint8Array(data));
      } catch (e) {
        report({ event: 'bad-request', identity: participant.identity, error: String(e) });
        return;
      }
      participant.onRequest(request).catch((e) => report({ event: 'error', identity: participant.identity, error: String(e?.stack ?? e) }));
    });
    ws.on('close', () => {
      if (participant.state === 'joined') {  // not left, dropped or replaced
        report({ event: 'gone', identity: participant.identity });
        participant.end('gone');
      }
    });
    participant.join().catch((e) => report({ event: 'error', identity: participant.identity, error: String(e?.stack ?? e) }));
  });
});

server.listen(opts.port, opts.host, () => {
  control.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    const scheme = opts.tlsCert ? 'wss' : 'ws';
    report({ event: 'listening', port, controlPort: control.address().port, url: `${scheme}://${opts.host}:${port}` });
  });
});

function shutdown() {
  for (const room of rooms.values()) for (const p of room.participants.values()) p.end(p.state === 'joined' ? 'gone' : p.state);
  server.close();
  control.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
// The test that started the peer holds its stdin: when the test goes, so does the peer.
process.stdin.on('end', shutdown);
process.stdin.resume();
