/*
 * Encodes a video source's frames to VP9 and packs them into RTP inside one GStreamer bin: appsrc,
 * vp9enc, rtpvp9pay and a capsfilter whose pad is exposed as the bin's "src". create builds and
 * links the chain, then subscribes to the source as its last step. From there on_frame runs for
 * each delivered frame, thins the stream, stamps the picture and pushes it into appsrc. A probe
 * behind the payloader rewrites packets with layer indices. The counters are atomic because stats
 * may read them while frames arrive.
 */
#include "platform/media/gst/vp9_rtp_encoder.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "platform/glib/handle.hpp"
#include "platform/guard.hpp"
#include "platform/media/framerate_limiter.hpp"
#include "platform/media/gst/gstreamer.hpp"
#include "platform/media/vp9_payload.hpp"

namespace kelmo::platform::media::gst {

using glib::GObjectPtr;

namespace {

// Rate control aims below the cap so that key frames and overshoot stay under it.
constexpr double kTargetShareOfCap = 0.9;

// A higher cpu_used trades quality for speed. Tile columns are given as a power of two, so 2 means
// four columns.
struct EncoderTuning {
  int cpu_used;
  int threads;
  int tile_columns_log2;
};

// libvpx's realtime speeds: faster presets for larger pictures, as WebRTC does.
EncoderTuning tuning_for(uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the thread
  // count valid.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  EncoderTuning t{};
  if (pixels >= 1920u * 1080u) {
    t = {9, 4, 2};
  } else if (pixels >= 1280u * 720u) {
    t = {8, 4, 2};
  } else if (pixels >= 640u * 360u) {
    t = {7, 2, 1};
  } else {
    t = {7, 1, 0};
  }
  // On a two-core machine a 1920x1080 picture gets {9, 2, 2}: fewer threads, but the same speed
  // and tiles.
  t.threads = std::min(t.threads, cores);
  return t;
}

// The colours as convert_argb_to_i420 makes them: the BT.601 matrix in limited (16–235) range.
// vp9enc writes them into each key frame's colour config, so decoders turn them back into the
// same RGB.
const std::string& i420_colorimetry() {
  static const std::string text = [] {
    GstVideoColorimetry c{};
    c.range = GST_VIDEO_COLOR_RANGE_16_235;
    c.matrix = GST_VIDEO_COLOR_MATRIX_BT601;
    c.transfer = GST_VIDEO_TRANSFER_BT601;
    c.primaries = GST_VIDEO_COLOR_PRIMARIES_SMPTE170M;
    kelmo::platform::glib::GCharPtr name(gst_video_colorimetry_to_string(&c));
    return std::string(name ? name.get() : "bt601");
  }();
  return text;
}

// The caps must describe what on_frame pushes: I420 with square pixels. The colorimetry is spelled
// out because GStreamer would otherwise pick a default by picture size.
GstCapsPtr raw_caps(int width, int height, int fps) {
  return GstCapsPtr(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width, "height",
      G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1, "pixel-aspect-ratio",
      GST_TYPE_FRACTION, 1, 1, "colorimetry", G_TYPE_STRING, i420_colorimetry().c_str(), nullptr));
}

// Rewrites one RTP buffer with VP9 layer indices; the original when it needs none.
GstBuffer* with_layer_indices(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return buffer;
  auto fixed = add_vp9_layer_indices(std::span<const uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (!fixed) return buffer;
  GstBuffer* out = gst_buffer_new_allocate(nullptr, fixed->size(), nullptr);
  gst_buffer_fill(out, 0, fixed->data(), fixed->size());
  // Copies flags, timestamps and metas but not memory, since the new payload is already in place.
  // Among the flags is the marker that ends a frame, which later elements may rely on.
  gst_buffer_copy_into(
      out, buffer,
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                      GST_BUFFER_COPY_META),
      0, static_cast<gsize>(-1));
  gst_buffer_unref(buffer);
  return out;
}

GstPadProbeReturn fix_rtp_indices(GstPadProbeInfo* info) {
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GST_PAD_PROBE_INFO_DATA(info) = with_layer_indices(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    // Making the list writable may replace it with a copy and uses up the old reference, so the
    // result has to be stored back into the probe info below.
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer) -> gboolean {
          // Guarded for each buffer, because a C++ exception must not pass through GStreamer's C
          // loop and one bad packet should not stop the rest of the list.
          guarded("video encoder", [buffer] { *buffer = with_layer_indices(*buffer); });
          return TRUE;
        },
        nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn fix_rtp_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
  // A buffer that could not be rewritten goes on as it is.
  return guarded(
      "video encoder", [info] { return fix_rtp_indices(info); }, GST_PAD_PROBE_OK);
}

// Keeps a frame's picture alive while GStreamer reads it.
struct HeldPicture {
  std::shared_ptr<const I420Buffer> buffer;
};

}  // namespace

struct Vp9RtpEncoder::impl {
  std::shared_ptr<VideoSource> source;
  Vp9EncoderSettings settings;
  uint32_t ssrc = 0;
  int fps_caps = 30;

  GObjectPtr<GstElement> bin;  // owned reference (sunk)
  // This and encoder are borrowed pointers: the bin owns its children, so they are valid for as
  // long as bin is.
  GstElement* appsrc = nullptr;
  GstElement* encoder = nullptr;

  // Touched only by the pushing thread (VideoSource delivers under its lock).
  FramerateLimiter limiter{30.0};
  // The size last announced to appsrc; on_frame sends new caps only when a picture differs from
  // it.
  VideoResolution caps_size{};

  std::atomic<uint64_t> offered{0};
  std::atomic<uint64_t> rate_dropped{0};
  std::atomic<uint64_t> queued{0};

  // Its callback refers to this impl, so it has to end before the other members do.
  VideoSource::SinkHandle sink;

  void on_frame(const VideoFrame& frame);
};

Vp9RtpEncoder::Vp9RtpEncoder(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}

// Ends frame delivery first, while the elements and counters that on_frame uses still exist.
Vp9RtpEncoder::~Vp9RtpEncoder() { m_impl->sink.reset(); }

Expected<std::unique_ptr<Vp9RtpEncoder>> Vp9RtpEncoder::create(std::shared_ptr<VideoSource> source,
                                                               const Vp9EncoderSettings& settings) {
  if (!source) return unexpected("no video source");
  if (settings.max_bitrate_bps == 0) return unexpected("the maximum bitrate must be above 0");
  if (settings.mtu < 200) return unexpected("the RTP packet size limit is too small");
  ensure_initialised();

  auto m = std::make_unique<impl>();
  m->source = source;
  m->settings = settings;
  m->ssrc = settings.ssrc != 0 ? settings.ssrc : g_random_int_range(1, G_MAXINT32);
  // The limiter works from the exact rate while the caps carry a whole number: 29.97 gives an
  // interval of 33367 µs here and 30/1 in the caps.
  m->limiter = FramerateLimiter(settings.max_framerate);
  m->fps_caps = std::clamp(static_cast<int>(std::lround(settings.max_framerate)), 1, 240);

  const char* factories[] = {"appsrc", "vp9enc", "rtpvp9pay", "capsfilter"};
  GstElement* elements[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto made = make_element(factories[i]);
    if (!made) {
      // The elements made so far still have floating references and no owner. Sinking turns each
      // into a normal reference, which the unref then frees.
      for (auto* e : elements)
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return unexpected(made.error());
    }
    elements[i] = *made;
  }
  // Sinking the bin makes this reference a real one, so a pipeline that later adds the bin takes
  // its own and the encoder's stays valid.
  m->bin.reset(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr))));
  gst_bin_add_many(GST_BIN(m->bin.get()), elements[0], elements[1], elements[2], elements[3],
                   nullptr);
  m->appsrc = elements[0];
  m->encoder = elements[1];
  GstElement* payloader = elements[2];
  GstElement* rtp_filter = elements[3];

  // Frames are stamped with the pipeline's running time on arrival, as a live source must; a
  // short leaky queue keeps a slow encoder from building up delay.
  g_object_set(m->appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "block", FALSE, "max-buffers", static_cast<guint64>(2), "max-bytes",
               static_cast<guint64>(0), "leaky-type",
               2 /* GST_APP_LEAKY_TYPE_DOWNSTREAM: drop the oldest */, nullptr);

  // The last real frame is a better guide than the nominal size. The speed, threads and tiles
  // chosen from it stay fixed, even if on_frame later changes the caps to another size.
  const VideoResolution start = source->last_frame_size().value_or(source->nominal_resolution());
  const auto tune = tuning_for(start.width, start.height);
  // A cap of 2,000,000 bit/s gives a target of 1,800,000. The minimum is taken as a double, so a
  // very large cap is cut to G_MAXINT before the conversion to int.
  const int target = static_cast<int>(std::min<double>(
      static_cast<double>(settings.max_bitrate_bps) * kTargetShareOfCap, G_MAXINT));
  // WebRTC's sizing of intra frames: half the optimal buffer's worth at this frame rate.
  const int max_intra_pct = std::max(300, 600 / 2 * m->fps_caps / 10);
  // The 64-bit casts are needed because g_object_set reads varargs by property type. No lagged
  // frames means that the encoder holds nothing back to look ahead. Key frames are rare by
  // default, so a receiver that joins or loses data depends on request_keyframe.
  g_object_set(m->encoder, "deadline", static_cast<gint64>(1), "cpu-used", tune.cpu_used, "threads",
               tune.threads, "tile-columns", tune.tile_columns_log2, "row-mt", TRUE,
               "lag-in-frames", 0, "target-bitrate", target, "undershoot", 50, "overshoot", 15,
               "buffer-size", 1000, "buffer-initial-size", 500, "buffer-optimal-size", 600,
               "max-intra-bitrate", max_intra_pct, "aq-mode", 3, "keyframe-max-dist", 3000,
               "min-force-key-unit-interval", static_cast<guint64>(300 * GST_MSECOND), nullptr);
  // Parses the text into the property's own enum or fraction type, which avoids depending on the
  // plug-in's private enum values.
  gst_util_set_object_arg(G_OBJECT(m->encoder), "end-usage", "cbr");
  gst_util_set_object_arg(G_OBJECT(m->encoder), "timebase", "1/90000");
  if (source->is_screencast()) {
    // Skip re-encoding blocks that did not change: most of a shared screen stands still.
    g_object_set(m->encoder, "static-threshold", 100, nullptr);
  }

  // The payloader's limit is lowered by the bytes the probe adds afterwards, so a full packet
  // still ends up within settings.mtu.
  g_object_set(payloader, "pt", static_cast<guint>(settings.payload_type), "ssrc", m->ssrc, "mtu",
               settings.mtu - kVp9LayerIndexBytes, nullptr);
  gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");

  GstPad* pay_src = gst_element_get_static_pad(payloader, "src");
  // The probe asks for both kinds, as a payloader may push single packets or a whole frame's
  // packets as one list.
  gst_pad_add_probe(
      pay_src,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      fix_rtp_probe, nullptr, nullptr);
  gst_object_unref(pay_src);

  // Ownership moves here because rtp_caps reads m_impl. The impl stays at the same heap address,
  // so self and the sink's capture remain valid when the encoder pointer is returned.
  auto encoder = std::make_unique<Vp9RtpEncoder>(std::move(m));
  impl& self = *encoder->m_impl;
  {
    GstCapsPtr caps = encoder->rtp_caps();
    g_object_set(rtp_filter, "caps", caps.get(), nullptr);
  }
  if (!gst_element_link_many(self.appsrc, self.encoder, payloader, rtp_filter, nullptr)) {
    return unexpected("could not link the VP9 encoding branch");
  }
  GstPad* filter_src = gst_element_get_static_pad(rtp_filter, "src");
  // The ghost pad makes the filter's output the bin's own, so the bin links like a single element.
  gst_element_add_pad(self.bin.get(), gst_ghost_pad_new("src", filter_src));
  gst_object_unref(filter_src);

  // Announces a format before the first frame when a usable size is known; otherwise on_frame does
  // so with the first picture.
  if (start.width >= 2 && start.height >= 2) {
    GstCapsPtr caps =
        raw_caps(static_cast<int>(start.width), static_cast<int>(start.height), self.fps_caps);
    gst_app_src_set_caps(GST_APP_SRC(self.appsrc), caps.get());
    self.caps_size = start;
  }
  // Last, because frames may arrive from another thread as soon as the sink exists, and on_frame
  // needs the linked chain and the caps.
  self.sink = source->add_sink([&self](const VideoFrame& frame) { self.on_frame(frame); });
  return encoder;
}

// Every early return comes before the push. Frames that come too early or are too small count as
// offered but use no slot of the limiter.
void Vp9RtpEncoder::impl::on_frame(const VideoFrame& frame) {
  offered.fetch_add(1, std::memory_order_relaxed);
  const int width = frame.buffer->width();
  const int height = frame.buffer->height();
  // vp9enc takes even sizes only; an odd edge row or column is left out.
  const int even_width = width & ~1;
  const int even_height = height & ~1;
  if (even_width < 2 || even_height < 2) return;

  // Timestamps come from the running pipeline; before it runs there is nowhere to send frames.
  GstClock* clock = gst_element_get_clock(appsrc);
  if (!clock) return;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(appsrc);
  // Both times are unsigned, so without this test now - base would wrap to a huge timestamp.
  if (now < base) return;

  if (limiter.should_drop(frame.timestamp_us)) {
    rate_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const VideoResolution size{static_cast<uint32_t>(even_width), static_cast<uint32_t>(even_height)};
  // Caps travel in order with the buffers, so they must be set before the first picture of the new
  // size is pushed.
  if (!(size == caps_size)) {
    GstCapsPtr caps = raw_caps(even_width, even_height, fps_caps);
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps.get());
    caps_size = size;
  }

  const I420Buffer& picture = *frame.buffer;
  auto held = std::make_unique<HeldPicture>(HeldPicture{frame.buffer});
  // Wraps the picture without copying it: one read-only block from the start of the Y plane, which
  // must hold all three planes. The released holder keeps the pixels alive until GStreamer frees
  // the buffer.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(picture.data_y()), picture.size(), 0,
      picture.size(), held.release(),
      [](gpointer data) { std::unique_ptr<HeldPicture> reclaim(static_cast<HeldPicture*>(data)); });
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, picture.offset_u(), picture.offset_v(), 0};
  gint strides[GST_VIDEO_MAX_PLANES] = {picture.stride_y(), picture.stride_u(), picture.stride_v(),
                                        0};
  // Gives the real plane offsets and strides, which differ from GStreamer's defaults when rows are
  // padded or cropped. A 641x361 picture is read as 640x360 with its own strides, so the extra
  // column and row are skipped.
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                 even_width, even_height, 3, offsets, strides);
  GST_BUFFER_PTS(buffer) = now - base;
  GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
  // The push takes over the buffer even when it fails. OK only means that appsrc accepted it: a
  // full queue drops its oldest frame, so queued may exceed the number encoded.
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) == GST_FLOW_OK) {
    queued.fetch_add(1, std::memory_order_relaxed);
  }
}

// Borrowed: the caller must take its own reference to keep the bin beyond this encoder.
GstElement* Vp9RtpEncoder::element() const { return m_impl->bin.get(); }

// Used for the filter inside create as well, so the payload type and SSRC promised here are those
// in the packets. The rtcp-fb fields announce support for retransmission and key frame requests.
GstCapsPtr Vp9RtpEncoder::rtp_caps() const {
  return GstCapsPtr(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT, 90000,
      "encoding-name", G_TYPE_STRING, "VP9", "payload", G_TYPE_INT, m_impl->settings.payload_type,
      "ssrc", G_TYPE_UINT, m_impl->ssrc, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli",
      G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr));
}

uint32_t Vp9RtpEncoder::ssrc() const { return m_impl->ssrc; }

void Vp9RtpEncoder::request_keyframe() {
  // A force-key-unit event travels upstream, so it is sent into the encoder's source pad, as if it
  // came from downstream. No running time is given, which asks for the key frame as soon as
  // possible.
  GstPad* pad = gst_element_get_static_pad(m_impl->encoder, "src");
  gst_pad_send_event(pad,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
}

Vp9RtpEncoder::Stats Vp9RtpEncoder::stats() const {
  // Three separate loads, so the numbers may be a frame apart while the source is delivering.
  return Stats{m_impl->offered.load(), m_impl->rate_dropped.load(), m_impl->queued.load()};
}

}  // namespace kelmo::platform::media::gst
