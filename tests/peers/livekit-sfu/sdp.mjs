// The few SDP edits the peer makes to a publisher's offer before answering it, as LiveKit's server
// does: the codec the client asked for in its AddTrackRequest goes first in its media section, so
// that the answer negotiates it.

function sections(sdp) {
  const lines = sdp.split(/\r\n/);
  const out = [[]];
  for (const line of lines) {
    if (line.startsWith('m=')) out.push([]);
    out[out.length - 1].push(line);
  }
  return out; // out[0] is the session part
}

// The track id of a media section's msid ("a=msid:<stream> <track>"), null when there is none.
export function sectionTrackId(lines) {
  for (const line of lines) {
    const m = line.match(/^a=msid:\S+ (\S+)/);
    if (m) return m[1];
  }
  return null;
}

// The media sections that carry a track, as { kind, mid, trackId }.
export function mediaSections(sdp) {
  return sections(sdp)
    .slice(1)
    .map((lines) => ({
      kind: lines[0].slice(2).split(' ')[0],
      mid: (lines.find((l) => l.startsWith('a=mid:')) ?? '').slice(6),
      trackId: sectionTrackId(lines),
    }));
}

// Moves the payload types of `codec` (e.g. "VP9", any case) and their retransmission types to the
// front of each media section that `wants(section)` selects. Other sections and the order of the
// remaining payload types are kept.
export function preferCodec(sdp, wants) {
  const parts = sections(sdp);
  for (let i = 1; i < parts.length; i += 1) {
    const lines = parts[i];
    const section = { kind: lines[0].slice(2).split(' ')[0], trackId: sectionTrackId(lines) };
    const codec = wants(section);
    if (!codec) continue;
    const fields = lines[0].split(' ');
    const pts = fields.slice(3);
    const named = new Set();
    const rtxOf = new Map();
    for (const line of lines) {
      let m = line.match(/^a=rtpmap:(\d+) ([^/]+)\//);
      if (m && m[2].toLowerCase() === codec.toLowerCase()) named.add(m[1]);
      m = line.match(/^a=fmtp:(\d+) .*\bapt=(\d+)/);
      if (m) rtxOf.set(m[1], m[2]);
    }
    if (named.size === 0) continue;
    const first = pts.filter((pt) => named.has(pt) || named.has(rtxOf.get(pt)));
    const rest = pts.filter((pt) => !first.includes(pt));
    lines[0] = [...fields.slice(0, 3), ...first, ...rest].join(' ');
  }
  return parts.flat().join('\r\n');
}

// The ICE user fragment of the first media section (or the session), to tell an ICE restart.
export function iceUfrag(sdp) {
  const m = sdp.match(/^a=ice-ufrag:(\S+)/m);
  return m ? m[1] : null;
}
