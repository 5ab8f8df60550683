// The VP9 encoding branch on real GStreamer: frames in, RTP out through an appsink.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/media/gst/gstreamer.hpp"
#include "platform/media/gst/vp9_rtp_encoder.hpp"
#include "support/livekit_pattern.hpp"

namespace {

using namespace std::chrono_literals;
using kelmo::platform::media::VideoFrame;
using kelmo::platform::media::VideoResolution;
using kelmo::platform::media::VideoSource;
using kelmo::platform::media::gst::Vp9EncoderSettings;
using kelmo::platform::media::gst::Vp9RtpEncoder;

struct Packet {
  std::chrono::steady_clock::time_point at;
  std::vector<uint8_t> bytes;
  uint8_t payload_type() const { return bytes[1] & 0x7f; }
  bool marker() const { return bytes[1] & 0x80; }
  uint32_t timestamp() const {
    return (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) |
           bytes[7];
  }
  uint32_t ssrc() const {
    return (uint32_t(bytes[8]) << 24) | (uint32_t(bytes[9]) << 16) | (uint32_t(bytes[10]) << 8) |
           bytes[11];
  }
  size_t payload_offset() const { return 12 + 4u * (bytes[0] & 0x0f); }
  size_t payload_size() const { return bytes.size() - payload_offset(); }
};

// The parts of a VP9 payload descriptor the tests look at.
struct Descriptor {
  bool inter = false, layers = false, flexible = false, begin = false, end = false, ss = false;
  uint16_t picture_id = 0;
  uint8_t layer_byte = 0xff;
  std::optional<uint8_t> tl0;
  std::optional<std::pair<int, int>> size;  // from the scalability structure
  size_t length = 0;                        // bytes of the descriptor; the VP9 data follows
};

Descriptor parse(const Packet& p) {
  const uint8_t* d = p.bytes.data() + p.payload_offset();
  Descriptor out;
  out.inter = d[0] & 0x40;
  out.layers = d[0] & 0x20;
  out.flexible = d[0] & 0x10;
  out.begin = d[0] & 0x08;
  out.end = d[0] & 0x04;
  out.ss = d[0] & 0x02;
  size_t i = 1;
  if (d[0] & 0x80) {
    if (d[i] & 0x80) {
      out.picture_id = uint16_t(((d[i] & 0x7f) << 8) | d[i + 1]);
      i += 2;
    } else {
      out.picture_id = d[i++];
    }
  }
  if (out.layers) {
    out.layer_byte = d[i++];
    if (!out.flexible) out.tl0 = d[i++];
  }
  if (out.ss) {
    const uint8_t v = d[i++];
    const int layers = (v >> 5) + 1;
    if (v & 0x10) {  // Y: resolutions follow
      out.size = std::pair{(d[i] << 8) | d[i + 1], (d[i + 2] << 8) | d[i + 3]};
      i += 4 * layers;
    }
    if (v & 0x08) {  // G: the picture group follows
      const int pictures = d[i++];
      for (int g = 0; g < pictures; ++g) i += 1 + ((d[i] >> 2) & 0x03);  // one P_DIFF byte each
    }
  }
  out.length = i;
  return out;
}

class Branch {
 public:
  Branch(std::shared_ptr<VideoSource> source, Vp9EncoderSettings settings) {
    kelmo::platform::media::gst::ensure_initialised();
    auto encoder = Vp9RtpEncoder::create(std::move(source), settings);
    if (!encoder) {
      error = encoder.error();
      return;
    }
    encoder_ = std::move(*encoder);
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* s, gpointer self) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(s);
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      gst_buffer_map(buffer, &map, GST_MAP_READ);
      auto* branch = static_cast<Branch*>(self);
      {
        std::lock_guard lock(branch->mutex_);
        branch->packets_.push_back(
            {std::chrono::steady_clock::now(), {map.data, map.data + map.size}});
      }
      gst_buffer_unmap(buffer, &map);
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), encoder_->element(), sink, nullptr);
    gst_element_link(encoder_->element(), sink);
  }
  ~Branch() {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }
  void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
  std::vector<Packet> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  Vp9RtpEncoder& encoder() { return *encoder_; }
  std::string error;

 private:
  std::unique_ptr<Vp9RtpEncoder> encoder_;
  GstElement* pipeline_ = nullptr;
  std::mutex mutex_;
  std::vector<Packet> packets_;
};

// Pushes pattern frames of w × h at fps for the duration, in real time.
void push_for(VideoSource& source, int w, int h, int fps, std::chrono::milliseconds duration,
              int64_t first_index = 0) {
  kelmo::testing::TestPattern pattern(w, h);
  const auto start = std::chrono::steady_clock::now();
  const auto interval = std::chrono::microseconds(1'000'000 / fps);
  for (int64_t i = 0; std::chrono::steady_clock::now() - start < duration; ++i) {
    VideoFrame frame;
    frame.buffer = pattern.frame(first_index + i, 0);
    frame.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    source.push_frame(frame);
    std::this_thread::sleep_until(start + interval * (i + 1));
  }
}

// Frames as the RTP timestamps group the packets.
size_t frame_count(const std::vector<Packet>& packets) {
  std::set<uint32_t> stamps;
  for (const auto& p : packets) stamps.insert(p.timestamp());
  return stamps.size();
}

TEST(MediaEncoder, SendsVp9RtpWithLayerIndicesWithinTheMtu) {
  auto source = VideoSource::create({640, 360}, false);
  Vp9EncoderSettings settings;
  settings.max_bitrate_bps = 1'000'000;
  settings.payload_type = 101;
  settings.mtu = 1000;
  Branch branch(source, settings);
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  branch.play();
  push_for(*source, 640, 360, 30, 1500ms);
  const auto packets = branch.packets();
  ASSERT_GT(packets.size(), 20u);

  const auto first = parse(packets.front());
  EXPECT_FALSE(first.inter) << "the stream starts with a key frame";
  EXPECT_TRUE(first.begin && first.ss);
  ASSERT_TRUE(first.size);
  EXPECT_EQ(*first.size, std::pair(640, 360));
  for (const auto& p : packets) {
    const auto d = parse(p);
    ASSERT_LE(p.bytes.size(), 1000u);
    EXPECT_EQ(p.payload_type(), 101);
    EXPECT_EQ(p.ssrc(), branch.encoder().ssrc());
    EXPECT_TRUE(d.layers) << "every packet carries layer indices";
    EXPECT_FALSE(d.flexible);
    EXPECT_EQ(d.layer_byte, 0) << "temporal and spatial layer 0";
    ASSERT_TRUE(d.tl0);
    EXPECT_EQ(*d.tl0, d.picture_id & 0xff);
    EXPECT_EQ(d.end, p.marker()) << "the marker ends each picture";
  }
}

TEST(MediaEncoder, KeyFramesSayBt601LimitedRange) {
  auto source = VideoSource::create({320, 180}, true);
  Branch branch(source, Vp9EncoderSettings{});
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  branch.play();
  push_for(*source, 320, 180, 30, 300ms);
  const auto packets = branch.packets();
  ASSERT_FALSE(packets.empty());
  const auto& first = packets.front();
  const auto d = parse(first);
  ASSERT_FALSE(d.inter);
  ASSERT_TRUE(d.begin);
  const uint8_t* vp9 = first.bytes.data() + first.payload_offset() + d.length;
  ASSERT_GE(first.payload_size(), d.length + 5);
  // Profile 0 key frame: marker, profile, flags, then the sync code and the colour config.
  EXPECT_EQ(vp9[0] >> 6, 2);
  EXPECT_EQ((vp9[0] >> 4) & 0x03, 0) << "profile 0";
  EXPECT_EQ((vp9[0] >> 2) & 0x01, 0) << "key frame";
  ASSERT_EQ(vp9[1], 0x49);
  ASSERT_EQ(vp9[2], 0x83);
  ASSERT_EQ(vp9[3], 0x42);
  EXPECT_EQ(vp9[4] >> 5, 1) << "colour space BT.601";
  EXPECT_EQ((vp9[4] >> 4) & 0x01, 0) << "studio (limited) range";
}

TEST(MediaEncoder, ThinsInputToTheFrameRateCap) {
  auto source = VideoSource::create({320, 180}, true);
  Vp9EncoderSettings settings;
  settings.max_framerate = 15;
  Branch branch(source, settings);
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  branch.play();
  push_for(*source, 320, 180, 60, 2000ms);
  std::this_thread::sleep_for(200ms);
  const auto stats = branch.encoder().stats();
  EXPECT_NEAR(static_cast<double>(frame_count(branch.packets())), 30, 4);
  EXPECT_NEAR(static_cast<double>(stats.frames_rate_dropped), 90, 6);
  EXPECT_EQ(stats.frames_offered, stats.frames_rate_dropped + stats.frames_queued);
}

TEST(MediaEncoder, StaysUnderTheBitrateCap) {
  auto source = VideoSource::create({1280, 720}, true);
  Vp9EncoderSettings settings;
  settings.max_bitrate_bps = 1'500'000;
  Branch branch(source, settings);
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  branch.play();
  push_for(*source, 1280, 720, 30, 4000ms);
  // The first second holds the key frame and rate control settling; measure the rest. Time is
  // the frames' own (RTP, 90 kHz), not their arrival: a slower build delivers packets in bursts.
  const auto packets = branch.packets();
  ASSERT_FALSE(packets.empty());
  const uint32_t base = packets.front().timestamp();
  size_t bytes = 0;
  std::optional<uint32_t> first;
  uint32_t last = 0;
  for (const auto& p : packets) {
    const uint32_t ts = p.timestamp() - base;
    if (ts < 90'000) continue;
    if (!first) first = ts;
    last = ts;
    bytes += p.payload_size();
  }
  ASSERT_TRUE(first);
  const double seconds = (last - *first) / 90'000.0;
  ASSERT_GT(seconds, 2.5);
  const double bitrate = bytes * 8 / seconds;
  EXPECT_LE(bitrate, 1'500'000);
  EXPECT_GE(bitrate, 500'000) << "the moving pattern should use a fair share of the cap";
}

TEST(MediaEncoder, FollowsSizeChangesAndDropsAnOddEdge) {
  auto source = VideoSource::create({0, 0}, true);  // no nominal size: the frames decide
  Branch branch(source, Vp9EncoderSettings{});
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  branch.play();
  push_for(*source, 321, 181, 30, 600ms);
  push_for(*source, 640, 360, 30, 600ms, 100);
  std::this_thread::sleep_for(200ms);
  std::vector<std::pair<int, int>> sizes;
  for (const auto& p : branch.packets()) {
    const auto d = parse(p);
    if (d.size && (sizes.empty() || sizes.back() != *d.size)) sizes.push_back(*d.size);
  }
  const std::vector<std::pair<int, int>> expected = {{320, 180}, {640, 360}};
  EXPECT_EQ(sizes, expected);
}

TEST(MediaEncoder, MakesAKeyFrameOnRequest) {
  auto source = VideoSource::create({320, 180}, false);
  Branch branch(source, Vp9EncoderSettings{});
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  branch.play();
  push_for(*source, 320, 180, 30, 700ms);
  const size_t before = branch.packets().size();
  branch.encoder().request_keyframe();
  push_for(*source, 320, 180, 30, 700ms, 30);
  const auto packets = branch.packets();
  int key_frames = 0;
  for (size_t i = before; i < packets.size(); ++i) {
    const auto d = parse(packets[i]);
    key_frames += d.begin && !d.inter;
  }
  EXPECT_EQ(key_frames, 1);
}

TEST(MediaEncoder, TakesNoFramesBeforeThePipelineRuns) {
  auto source = VideoSource::create({320, 180}, false);
  Branch branch(source, Vp9EncoderSettings{});
  ASSERT_TRUE(branch.error.empty()) << branch.error;
  push_for(*source, 320, 180, 30, 200ms);
  const auto stats = branch.encoder().stats();
  EXPECT_GT(stats.frames_offered, 0u);
  EXPECT_EQ(stats.frames_queued, 0u);
}

TEST(MediaEncoder, RefusesUnusableSettings) {
  auto source = VideoSource::create({320, 180}, false);
  Vp9EncoderSettings no_bitrate;
  no_bitrate.max_bitrate_bps = 0;
  EXPECT_FALSE(Vp9RtpEncoder::create(source, no_bitrate));
  Vp9EncoderSettings tiny_mtu;
  tiny_mtu.mtu = 100;
  EXPECT_FALSE(Vp9RtpEncoder::create(source, tiny_mtu));
  EXPECT_FALSE(Vp9RtpEncoder::create(nullptr, Vp9EncoderSettings{}));
}

}  // namespace
