#!/usr/bin/env node
// A local LiveKit peer for tests: it speaks LiveKit's signalling protocol (the published
// @livekit/protocol messages over a WebSocket at /rtc and /rtc/v1), checks access tokens with
// LiveKit's server SDK, resumes a participant whose signal connection dropped, and answers the
// client's peer connections with a real libwebrtc peer (@roamhq/wrtc) that decodes the published
// video. Test code only: one process, no SFU forwarding, no persistence.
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
import zlib from 'node:zlib';
import { WebSocketServer } from 'ws';
import wrtc from '@roamhq/wrtc';
import {
  ClientConfiguration,
  ClientInfo_SDK,
  Codec,
  DisconnectReason,
  JoinRequest,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  ParticipantUpdate,
  Pong,
  ReconnectReason,
  ReconnectResponse,
  Room,
  ServerInfo,
  ServerInfo_Edition,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  SignalTarget,
  SimulcastCodecInfo,
  TrackInfo,
  TrackPublishedResponse,
  TrackSource,
  TrackType,
  TrickleRequest,
  VideoLayer_Mode,
  WrappedJoinRequest,
  WrappedJoinRequest_Compression,
} from '@livekit/protocol';
import { AccessToken, TokenVerifier } from 'livekit-server-sdk';
import { centreColour } from './colour.mjs';
import { decodeStamp } from './stamp.mjs';
import { iceUfrag, mediaSections, preferCodec } from './sdp.mjs';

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
const ENABLED_CODECS = ['video/VP8', 'video/VP9', 'video/H264', 'video/AV1', 'audio/opus'];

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
    this.centre = null; // [r, g, b] at the middle of the newest decoded frame
    this.byteSamples = []; // [time, bytesReceived]
    this.codec = null;
    this.sink = null;
    this.info = null; // the TrackInfo sent to the client
    this.preferredCodec = null;
    this.announced = false; // its first frame came
    this.published = false; // and everyone was told
    this.endedAt = null; // when the receiver's track ended
  }

  onFrame(frame) {
    const t = now();
    this.frames.push([t, frame.width, frame.height]);
    const stamp = decodeStamp(frame.data, frame.width, frame.height);
    if (stamp !== null) this.latencies.push([t, t - stamp]);
    this.centre = centreColour(frame.data, frame.width, frame.height);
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
      centre: this.centre,
      bitrate,
      latency: { count: lat.length, p50: pick(0.5), p95: pick(0.95), max: lat.length ? lat[lat.length - 1] : null },
      ended: this.endedAt !== null,
    };
  }
}

// What the join response and the reconnect response tell about this server. The protocol is the
// one whose features the peer implements (see README.md); the version is a LiveKit server release
// that speaks it and serves /rtc/v1.
const SERVER_VERSION = '1.9.11';
const SERVER_PROTOCOL = 16;
const serverInfo = () =>
  new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: SERVER_PROTOCOL, nodeId: 'kelmo-test-peer' });
// The server's defaults: nothing forced, nothing disabled.
const clientConfiguration = () => new ClientConfiguration({});

// The stream a track is grouped in when the client names none, as LiveKit does.
const streamOf = (source) =>
  source === TrackSource.SCREEN_SHARE || source === TrackSource.SCREEN_SHARE_AUDIO ? 'screen' : 'camera';
const svcCapable = (mime) => /\/(vp9|av1)$/i.test(mime);

class Participant {
  // join: the parsed join (see parseJoin): its client parameters and whether it is a single peer
  // connection (/rtc/v1) session.
  constructor(ws, room, claims, join) {
    this.ws = ws;
    this.room = room;
    this.sid = id('PA_');
    this.identity = claims.sub;
    this.name = claims.name ?? '';
    this.grants = claims.video ?? {};
    this.params = join.params;
    this.signalPath = join.singlePeerConnection ? 'v1' : 'v0';
    this.singlePeerConnection = join.singlePeerConnection;
    this.joinedAt = now();
    this.state = 'joined';
    this.leave = null;
    this.pings = 0;
    this.pingReqs = 0;
    this.lastPingAt = now();
    this.signalClosedAt = null; // while set, the participant waits for a resume
    this.resumes = [];
    this.version = 1;
    this.subscriberAnswered = false;
    this.subscriberOfferId = 0;
    this.subscriberConnected = false;
    this.publisherConnected = false;
    this.publisherOffers = [];
    this.iceRestarts = 0;
    this.dataChannels = [];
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
    const active = this.publisherConnected || this.subscriberConnected;
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state: this.state !== 'joined' ? ParticipantInfo_State.DISCONNECTED : active ? ParticipantInfo_State.ACTIVE : ParticipantInfo_State.JOINED,
      // As on the server, a track is the participant's once its media arrived, not at its request.
      tracks: [...this.tracks.values()].filter((t) => t.published).map((t) => t.info),
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      version: this.version,
      isPublisher: [...this.tracks.values()].some((t) => t.published),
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
      signalPath: this.signalPath,
      signalConnected: this.state === 'joined' && this.signalClosedAt === null,
      params: this.params,
      leave: this.leave,
      resumes: this.resumes,
      pings: this.pings,
      pingReqs: this.pingReqs,
      subscriberAnswered: this.subscriberAnswered,
      subscriberConnected: this.subscriberConnected,
      publisherConnected: this.publisherConnected,
      publisherOffers: this.publisherOffers,
      iceRestarts: this.iceRestarts,
      dataChannels: this.dataChannels,
      tracks: [...this.tracks.values()].map((t) => t.summary(windowMs)),
    };
  }

  // Everyone in the room (this participant included) learns this participant's new state.
  broadcastUpdate() {
    this.version += 1;
    const update = new ParticipantUpdate({ participants: [this.info()] });
    for (const p of this.room.participants.values()) {
      if (p.state === 'joined') p.send({ case: 'update', value: update });
    }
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

  async join(join) {
    const others = [...this.room.participants.values()].filter((p) => p !== this && p.state === 'joined');
    this.send({
      case: 'join',
      value: new JoinResponse({
        room: new Room({
          sid: this.room.sid,
          name: this.room.name,
          emptyTimeout: 300,
          departureTimeout: 20,
          creationTime: BigInt(Math.floor(this.room.createdAt / 1000)),
          creationTimeMs: BigInt(this.room.createdAt),
          numParticipants: others.length + 1,
          numPublishers: others.filter((p) => [...p.tracks.values()].some((t) => t.published)).length,
          enabledCodecs: ENABLED_CODECS.map((mime) => new Codec({ mime })),
        }),
        participant: this.info(),
        otherParticipants: others.map((p) => p.info()),
        serverVersion: SERVER_VERSION,
        iceServers: [],
        // With a single peer connection there is no subscriber connection to lead.
        subscriberPrimary: !this.singlePeerConnection && (this.grants.canSubscribe ?? true),
        pingTimeout: opts.pingTimeout,
        pingInterval: opts.pingInterval,
        serverInfo: serverInfo(),
        clientConfiguration: clientConfiguration(),
        enabledPublishCodecs: ENABLED_CODECS.map((mime) => new Codec({ mime })),
        sifTrailer: new Uint8Array(0),
      }),
    });
    for (const p of others) p.send({ case: 'update', value: new ParticipantUpdate({ participants: [this.info()] }) });

    this.pingTimer = setInterval(() => {
      if (this.state !== 'joined') return;
      if (this.signalClosedAt !== null) {
        // The signal connection went without a leave: the participant stays for a resume until the
        // ping timeout, then it is gone.
        if (now() - this.signalClosedAt > opts.pingTimeout * 1000) {
          report({ event: 'gone', identity: this.identity });
          this.end('gone');
        }
      } else if (now() - this.lastPingAt > opts.pingTimeout * 1000) {
        report({ event: 'ping-timeout', identity: this.identity });
        this.end('ping-timeout');
        this.ws.terminate();
      }
    }, 250);

    if (this.singlePeerConnection) {
      // The client publishes and receives on one connection, which it offers itself, maybe in the
      // join request already, with the tracks it is about to publish.
      for (const request of join.addTrackRequests) this.addTrack(request);
      if (join.publisherOffer) await this.onPublisherOffer(join.publisherOffer);
      return;
    }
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
    await this.offerSubscriber(false);
  }

  async offerSubscriber(iceRestart) {
    const offer = await this.subscriber.createOffer({ iceRestart });
    await this.subscriber.setLocalDescription(offer);
    this.subscriberOfferId += 1;
    this.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: offer.sdp, id: this.subscriberOfferId }) });
  }

  // The client came back on a new signal connection (reconnect=1): the same participant goes on,
  // with its connections restarting ICE.
  async resume(ws, join) {
    const old = this.ws;
    this.ws = ws;
    this.signalClosedAt = null;
    this.lastPingAt = now();
    this.resumes.push({ at: now(), reason: ReconnectReason[join.reconnectReason] ?? String(join.reconnectReason), path: join.singlePeerConnection ? 'v1' : 'v0' });
    report({ event: 'resumed', identity: this.identity, sid: this.sid, reason: this.resumes.at(-1).reason });
    if (old !== ws && old.readyState === old.OPEN) old.terminate();
    this.send({
      case: 'reconnect',
      value: new ReconnectResponse({ iceServers: [], clientConfiguration: clientConfiguration(), serverInfo: serverInfo() }),
    });
    this.send({ case: 'update', value: new ParticipantUpdate({ participants: [...this.room.participants.values()].filter((p) => p.state === 'joined').map((p) => p.info()) }) });
    if (this.subscriber) await this.offerSubscriber(true);
    // The publisher connection restarts when the client offers it again with new ICE credentials.
  }

  addTrack(value) {
    const record = new TrackRecord(value, id('TR_'));
    const mimes = value.simulcastCodecs.map((c) => (c.codec.includes('/') ? c.codec : `${TrackType[value.type].toLowerCase()}/${c.codec}`));
    record.info = new TrackInfo({
      sid: record.sid,
      type: value.type,
      name: value.name,
      muted: value.muted,
      width: value.width,
      height: value.height,
      simulcast: false,
      source: value.source,
      layers: value.layers,
      mimeType: mimes[0] ?? '',
      codecs: mimes.length
        ? mimes.map((mimeType, i) => new SimulcastCodecInfo({
            mimeType,
            cid: value.simulcastCodecs[i].cid,
            layers: value.simulcastCodecs[i].layers.length ? value.simulcastCodecs[i].layers : value.layers,
            videoLayerMode: value.type !== TrackType.VIDEO ? VideoLayer_Mode.MODE_UNUSED
              : svcCapable(mimeType) ? VideoLayer_Mode.MULTIPLE_SPATIAL_LAYERS_PER_STREAM : VideoLayer_Mode.ONE_SPATIAL_LAYER_PER_STREAM,
          }))
        : [new SimulcastCodecInfo({ cid: value.cid, layers: value.layers })],
      stream: value.stream || streamOf(value.source),
      disableDtx: value.disableDtx,
      stereo: value.stereo,
      disableRed: value.disableRed,
      encryption: value.encryption,
      backupCodecPolicy: value.backupCodecPolicy,
    });
    // The codec the client asked for first; its offer's order decides nothing.
    record.preferredCodec = mimes[0] ? mimes[0].split('/')[1] : null;
    this.tracks.set(value.cid, record);
    report({ event: 'add-track', identity: this.identity, track: record.summary(0) });
    this.send({ case: 'trackPublished', value: new TrackPublishedResponse({ cid: value.cid, track: record.info }) });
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
        const which = value.target === SignalTarget.PUBLISHER || this.singlePeerConnection ? 'publisher' : 'subscriber';
        const candidate = JSON.parse(value.candidateInit);
        const pc = this[which];
        if (pc && pc.remoteDescription) await pc.addIceCandidate(candidate).catch((e) => report({ event: 'bad-candidate', error: String(e) }));
        else this.pending[which].push(candidate);
        break;
      }
      case 'addTrack':
        this.addTrack(value);
        break;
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

  // The codec each video section must lead with: the one its track's AddTrackRequest asked for.
  preferredCodecFor(section) {
    if (section.kind !== 'video') return null;
    const record = this.tracks.get(section.trackId) ??
      [...this.tracks.values()].find((t) => t.sdpTrackId === section.trackId) ?? null;
    return record?.preferredCodec ?? null;
  }

  async onPublisherOffer(offer) {
    const previous = this.publisherOffers.at(-1);
    if (previous && iceUfrag(previous.sdp) !== iceUfrag(offer.sdp)) {
      this.iceRestarts += 1;
      report({ event: 'ice-restart', identity: this.identity, target: 'publisher' });
    }
    this.publisherOffers.push({ id: offer.id, sdp: offer.sdp });
    if (!this.publisher) {
      const pub = new RTCPeerConnection();
      this.publisher = pub;
      this.trickle(pub, SignalTarget.PUBLISHER);
      pub.onconnectionstatechange = () => {
        if (pub.connectionState === 'connected') {
          const first = !this.publisherConnected;
          this.publisherConnected = true;
          report({ event: 'publisher-connected', identity: this.identity });
          if (first) this.broadcastUpdate();
        }
      };
      pub.ondatachannel = (ev) => this.dataChannels.push(ev.channel.label);
      pub.ontrack = (ev) => this.onTrack(ev.track);
      this.statsTimer = setInterval(() => this.sampleStats(), 250);
    }
    const sdp = preferCodec(offer.sdp, (section) => this.preferredCodecFor(section));
    await this.publisher.setRemoteDescription({ type: 'offer', sdp });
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
    // The track counts as published once its first frame arrives: everyone is told then, with
    // the codec it came in.
    sink.onframe = ({ frame }) => {
      record.onFrame(frame);
      if (!record.announced) {
        record.announced = true;
        this.announce(record).catch((e) => report({ event: 'error', identity: this.identity, error: String(e?.stack ?? e) }));
      }
    };
    record.sink = sink;
    report({ event: 'track', identity: this.identity, cid: record.cid, trackId: track.id });
  }

  async announce(record) {
    // The receiver's stats name the codec soon after the first frame.
    for (let i = 0; i < 10 && !record.codec; i += 1) {
      await this.sampleStats();
      if (!record.codec) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    if (record.codec) {
      record.info.mimeType = record.codec;
      if (record.info.codecs.length === 1 && !record.info.codecs[0].mimeType) record.info.codecs[0].mimeType = record.codec;
    }
    record.published = true;
    this.broadcastUpdate();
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
    const update = new ParticipantUpdate({ participants: [this.info()] });
    for (const p of this.room.participants.values()) if (p !== this && p.state === 'joined') p.send({ case: 'update', value: update });
  }

  // The server removes the participant: a leave request, then the connection closes; or the
  // connection just drops, with the participant gone ("close") or kept for a resume ("cut").
  drop(mode) {
    if (mode === 'cut') {
      report({ event: 'dropped', identity: this.identity, mode });
      this.ws.terminate();
      return;
    }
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
// Tokens and the join

// As LiveKit's server: the Authorization header first, then the access_token query parameter.
function tokenOf(req, url) {
  const header = req.headers.authorization ?? '';
  if (header.startsWith('Bearer ')) return header.slice('Bearer '.length).trim();
  return url.searchParams.get('access_token');
}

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

const truthy = (v) => v === '1' || v === 'true';

// The signal paths, each with its validate endpoint: /rtc takes the client's description in the
// query; /rtc/v1 takes a JoinRequest in the query (join_request: URL-safe base64 of a
// WrappedJoinRequest, its JoinRequest maybe gzipped) and runs one peer connection per participant.
function routeOf(pathname) {
  for (const [suffix, route] of [
    ['/rtc/v1/validate', { v1: true, validate: true }],
    ['/rtc/v1', { v1: true, validate: false }],
    ['/rtc/validate', { v1: false, validate: true }],
    ['/rtc', { v1: false, validate: false }],
  ]) {
    if (pathname.endsWith(suffix)) return route;
  }
  return null;
}

// What the client asks for: its parameters (as the query names them, for the report), whether it
// resumes and which participant, and with /rtc/v1 the offer and tracks it sent along.
function parseJoin(url, v1) {
  if (!v1) {
    const params = {};
    for (const [key, value] of url.searchParams) if (key !== 'access_token') params[key] = value;
    return {
      params,
      singlePeerConnection: false,
      reconnect: truthy(params.reconnect),
      sid: params.sid ?? '',
      reconnectReason: Number(params.reconnect_reason ?? 0),
      addTrackRequests: [],
      publisherOffer: null,
    };
  }
  const encoded = url.searchParams.get('join_request');
  if (!encoded) return { error: 'join_request is required' };
  let request;
  try {
    const wrapped = WrappedJoinRequest.fromBinary(Buffer.from(encoded, 'base64url'));
    const bytes = wrapped.compression === WrappedJoinRequest_Compression.GZIP
      ? zlib.gunzipSync(wrapped.joinRequest)
      : wrapped.joinRequest;
    request = JoinRequest.fromBinary(new Uint8Array(bytes));
  } catch (e) {
    return { error: `cannot decode join request: ${e.message ?? e}` };
  }
  const info = request.clientInfo;
  const settings = request.connectionSettings;
  const params = {
    sdk: info ? (ClientInfo_SDK[info.sdk] ?? String(info.sdk)).toLowerCase() : '',
    version: info?.version ?? '',
    protocol: String(info?.protocol ?? 0),
    os: info?.os ?? '',
    browser: info?.browser ?? '',
    auto_subscribe: settings?.autoSubscribe ? '1' : '0',
    adaptive_stream: settings?.adaptiveStream ? '1' : '0',
  };
  if (request.reconnect) {
    params.reconnect = '1';
    params.sid = request.participantSid;
  }
  return {
    params,
    singlePeerConnection: true,
    reconnect: request.reconnect,
    sid: request.participantSid,
    reconnectReason: request.reconnectReason,
    addTrackRequests: request.addTrackRequests,
    publisherOffer: request.publisherOffer ?? null,
  };
}

// ---------------------------------------------------------------------------------------------
// HTTP: LiveKit's validate endpoints, the WebSocket upgrade, the test controls

// As LiveKit's server, any origin may call the HTTP routes: access is the token's business.
function corsHeaders(req) {
  return {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? '*',
    'Access-Control-Max-Age': '600',
  };
}

const handler = async (req, res) => {
  const url = new URL(req.url, 'http://peer');
  const reply = (status, body, type = 'text/plain') => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { ...corsHeaders(req), 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  try {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, corsHeaders(req));
      return res.end();
    }
    const route = routeOf(url.pathname);
    if (route?.validate) {
      const join = parseJoin(url, route.v1);
      if (join.error) return reply(400, join.error);
      const { error } = await checkToken(tokenOf(req, url));
      return error ? reply(401, error) : reply(200, 'success');
    }
    if (route) return reply(404, 'not a WebSocket upgrade'); // as the server: the signal paths only upgrade
    if (url.pathname === '/_test/token') return reply(200, await mintToken(url.searchParams));
    const windowMs = Number(url.searchParams.get('window') ?? 3000);
    if (url.pathname === '/_test/state') {
      const out = [];
      for (const room of rooms.values()) for (const p of room.participants.values()) out.push(p.summary(windowMs));
      for (const p of departed) out.push(p.summary(windowMs));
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
      const mode = url.searchParams.get('mode') ?? 'leave';
      if (!['leave', 'close', 'cut'].includes(mode)) return reply(400, 'mode must be leave, close or cut');
      p.drop(mode);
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

// Participants replaced by a later one of the same identity, still reported by /_test/state so
// that a test sees every session the peer kept.
const departed = [];

const server = opts.tlsCert
  ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, handler)
  : http.createServer(handler);
// The controls are also served over plain HTTP on a port of their own, so that a test harness
// needs no TLS client even when the peer speaks wss.
const control = http.createServer(handler);
const wss = new WebSocketServer({ noServer: true });

function attach(participant, ws) {
  ws.on('message', (data, isBinary) => {
    if (!isBinary || participant.ws !== ws) return;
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
    // Not left, dropped or replaced, and not already on a newer connection: the participant
    // waits for a resume.
    if (participant.state === 'joined' && participant.ws === ws) {
      participant.signalClosedAt = now();
      report({ event: 'signal-closed', identity: participant.identity });
    }
  });
}

server.on('upgrade', async (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  const refuse = (status, text, message) => {
    socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(message)}\r\nConnection: close\r\n\r\n${message}`);
  };
  const route = routeOf(url.pathname);
  if (!route || route.validate) return refuse(404, 'Not Found', 'not found');
  const join = parseJoin(url, route.v1);
  if (join.error) {
    report({ event: 'refused', reason: join.error });
    return refuse(400, 'Bad Request', join.error);
  }
  const { claims, error } = await checkToken(tokenOf(req, url));
  if (error) {
    report({ event: 'refused', reason: error });
    return refuse(401, 'Unauthorized', error);
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const room = roomNamed(claims.video.room);
    const previous = room.participants.get(claims.sub);
    if (join.reconnect) {
      // A silenced participant's server stopped responding: it cannot resume the session either.
      if (previous && previous.state === 'joined' && previous.silent) previous.end('gone');
      if (previous && previous.state === 'joined') {
        attach(previous, ws);
        previous.resume(ws, join).catch((e) => report({ event: 'error', identity: previous.identity, error: String(e?.stack ?? e) }));
        return;
      }
      // Nothing to resume (the participant was removed or never was): the client may join anew.
      // The server sends just these two fields here.
      report({ event: 'resume-refused', identity: claims.sub, sid: join.sid });
      ws.send(new SignalResponse({
        message: { case: 'leave', value: new LeaveRequest({ canReconnect: true, reason: DisconnectReason.STATE_MISMATCH }) },
      }).toBinary());
      ws.close(1000);
      return;
    }
    if (previous && previous.state === 'joined') {
      previous.send({ case: 'leave', value: new LeaveRequest({ reason: DisconnectReason.DUPLICATE_IDENTITY, action: LeaveRequest_Action.DISCONNECT }) });
      previous.end('replaced');
      previous.ws.close(1000);
    }
    if (previous) departed.push(previous);
    const participant = new Participant(ws, room, claims, join);
    room.participants.set(claims.sub, participant);
    report({ event: 'joined', identity: participant.identity, room: room.name, params: join.params, signalPath: participant.signalPath });
    attach(participant, ws);
    participant.join(join).catch((e) => report({ event: 'error', identity: participant.identity, error: String(e?.stack ?? e) }));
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
