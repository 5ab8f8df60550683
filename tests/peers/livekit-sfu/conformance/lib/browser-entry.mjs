// The page side of the browser conformance test, bundled with livekit-client by esbuild: a canvas
// drawn at a steady rate is published as a screen share. Its frames go through a
// MediaStreamTrackGenerator because headless Chromium paints a captured canvas at about half rate.
import { ConnectionError, ConnectionErrorReason, Room, RoomEvent, Track } from 'livekit-client';

const events = [];
let room = null;
let drawing = null;
let drawRate = () => 0;

function startCanvas(width, height, fps) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  document.body.appendChild(canvas);
  const ctx = canvas.getContext('2d');
  const generator = new MediaStreamTrackGenerator({ kind: 'video' });
  const writer = generator.writable.getWriter();
  let n = 0;
  const started = performance.now();
  // Screen-like content: a still background with a moving bar and a counter, so that the encoder
  // keeps the rate even on a busy machine.
  const background = ctx.createLinearGradient(0, 0, width, height);
  background.addColorStop(0, '#234');
  background.addColorStop(1, '#9ab');
  const draw = () => {
    n += 1;
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, width, height);
    ctx.fillStyle = '#fff';
    ctx.fillRect((n * 8) % width, 0, 40, height);
    ctx.font = '96px sans-serif';
    ctx.fillText(String(n), 100, 300);
    const frame = new VideoFrame(canvas, { timestamp: Math.round((n * 1_000_000) / fps) });
    writer.write(frame).finally(() => frame.close());
    drawing = setTimeout(draw, Math.max(0, started + (n * 1000) / fps - performance.now()));
  };
  draw();
  drawRate = () => (n * 1000) / (performance.now() - started);
  return generator;
}

window.kelmo = {
  events,

  async publish(url, token, { width, height, fps, maxBitrate }) {
    room = new Room();
    for (const e of [RoomEvent.Connected, RoomEvent.Reconnecting, RoomEvent.SignalReconnecting, RoomEvent.Reconnected, RoomEvent.Disconnected]) {
      room.on(e, () => events.push(e));
    }
    await room.connect(url, token);
    const track = startCanvas(width, height, fps);
    const pub = await room.localParticipant.publishTrack(track, {
      source: Track.Source.ScreenShare,
      name: 'screen',
      videoCodec: 'vp9',
      backupCodec: false,
      simulcast: false,
      scalabilityMode: 'L1T3', // one spatial layer: one 1280 × 720 stream
      // A screen share takes its encoding from here (videoEncoding is for cameras).
      screenShareEncoding: { maxBitrate, maxFramerate: fps },
    });
    return { participantSid: room.localParticipant.sid, trackSid: pub.trackSid, mimeType: pub.mimeType };
  },

  // What the browser's encoder sends: frames per second at the source and out of the encoder.
  async senderStats() {
    const [pub] = room.localParticipant.trackPublications.values();
    const stats = await pub.track.sender.getStats();
    const out = { drawnFps: drawRate() };
    stats.forEach((r) => {
      if (r.type === 'media-source') out.sourceFps = r.framesPerSecond;
      if (r.type === 'outbound-rtp') {
        Object.assign(out, { sentFps: r.framesPerSecond, encoder: r.encoderImplementation, limitation: r.qualityLimitationReason });
      }
    });
    return out;
  },

  async resume() {
    const reconnected = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('not reconnected within 20 s')), 20_000);
      room.once(RoomEvent.Reconnected, () => { clearTimeout(timer); resolve(); });
    });
    await room.simulateScenario('signal-reconnect');
    await reconnected;
    return { participantSid: room.localParticipant.sid };
  },

  async leave() {
    clearTimeout(drawing);
    await room.disconnect();
  },

  // A join that must fail: how the client explains it.
  async join(url, token) {
    const other = new Room();
    try {
      await other.connect(url, token);
      await other.disconnect();
      return { joined: true };
    } catch (e) {
      // The room copies the engine's reason but not its name: the name is read from the number.
      return { joined: false, reason: e instanceof ConnectionError ? ConnectionErrorReason[e.reason] : String(e), status: e.status ?? null, message: e.message };
    }
  },
};
