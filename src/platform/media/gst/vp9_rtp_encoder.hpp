#pragma once
// The encoding branch of a published video track: frames of a VideoSource go through
// appsrc → vp9enc (realtime) → rtpvp9pay and leave as VP9 RTP packets. Platform code that owns a
// GStreamer pipeline (the LiveKit client, tests, benchmarks) adds the branch's bin to it and links
// its "src" pad; system code never includes this header.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/media/gst/gst_ptr.hpp"
#include "platform/media/video_source.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::media::gst {

struct Vp9EncoderSettings {
  // Cap of the encoded stream in bits per second (RTP payload).
  uint64_t max_bitrate_bps = 6'000'000;
  // Cap of the frame rate; faster input is thinned out.
  double max_framerate = 30.0;
  int payload_type = 96;
  // 0 picks a random SSRC.
  uint32_t ssrc = 0;
  // Largest RTP packet, header included.
  unsigned mtu = 1200;
};

class Vp9RtpEncoder {
 public:
  // Builds the branch and attaches it to the source. Frames are taken once the bin runs in a
  // playing pipeline; until then they are dropped.
  static Expected<std::unique_ptr<Vp9RtpEncoder>> create(std::shared_ptr<VideoSource> source,
                                                         const Vp9EncoderSettings& settings);
  // Detaches from the source. The bin must no longer be running (its pipeline set to NULL).
  ~Vp9RtpEncoder();
  Vp9RtpEncoder(const Vp9RtpEncoder&) = delete;
  Vp9RtpEncoder& operator=(const Vp9RtpEncoder&) = delete;

  // Any thread. The bin (borrowed; the encoder keeps a reference), with one always "src" pad.
  GstElement* element() const;
  // Any thread. The RTP caps the branch produces (VP9, payload type, SSRC, feedback kinds), for
  // a WebRTC transceiver's codec preferences.
  GstCapsPtr rtp_caps() const;
  // Any thread.
  uint32_t ssrc() const;
  // Any thread. Asks the encoder for a key frame as soon as it may make one.
  void request_keyframe();

  struct Stats {
    uint64_t frames_offered = 0;       // reached the branch
    uint64_t frames_rate_dropped = 0;  // thinned out by the frame-rate cap
    uint64_t frames_queued = 0;        // handed to the encoder
  };
  // Any thread.
  Stats stats() const;

  struct impl;
  explicit Vp9RtpEncoder(std::unique_ptr<impl> m);

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::media::gst
