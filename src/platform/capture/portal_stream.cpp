/*
 * Turns a PipeWire remote into a flow of BGRA frames delivered by callback. connect() builds loop,
 * context, core and stream in that order, and from then on PipeWire calls back on the loop's
 * thread. A format callback settles the pixel layout and asks for matching buffers; each process
 * callback then copies the newest buffer out and hands it to the receiver. Both rely on state in
 * impl that belongs to that thread, so other threads take the loop lock before touching the
 * PipeWire objects. Failures after connecting arrive through the ended event, and teardown() copes
 * with a half-built impl.
 */
#include "platform/capture/portal_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/capture/portal_frames.hpp"
#include "platform/guard.hpp"

namespace kelmo::platform::capture::portal {
namespace {

// What we accept of a stream's size and rate; the compositor picks within.
constexpr spa_rectangle kMinSize{1, 1};
constexpr spa_rectangle kDefaultSize{1920, 1080};
constexpr spa_rectangle kMaxSize{16384, 16384};
// A lower bound of 0/1 also admits streams of variable rate, which announce no fixed one.
constexpr spa_fraction kMinRate{0, 1};
constexpr spa_fraction kDefaultRate{30, 1};
constexpr spa_fraction kMaxRate{1000, 1};

// The returned pod lies in the builder's own buffer, so that buffer must outlive its use.
// offered_video_formats() must not be empty, since its first entry is read unconditionally.
const spa_pod* format_offer(spa_pod_builder* b) {
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
  const auto& formats = offered_video_formats();
  spa_pod_builder_id(b, formats.front());  // the default
  // An enum choice holds its default first and the alternatives after it, so the first format is
  // written twice: formats A and B become A, A, B.
  for (uint32_t f : formats) spa_pod_builder_id(b, f);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                      SPA_POD_CHOICE_RANGE_Rectangle(&kDefaultSize, &kMinSize, &kMaxSize),
                      SPA_FORMAT_VIDEO_framerate,
                      SPA_POD_CHOICE_RANGE_Fraction(&kDefaultRate, &kMinRate, &kMaxRate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

}  // namespace

// The listeners carry a raw pointer to this object, so it must stay at one address until the
// stream and core are gone.
struct Stream::impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  StreamEvents events;

  // Stream thread only.
  spa_video_info_raw format{};
  // Empty until a readable format has been agreed; take() drops buffers while it is.
  std::optional<PixelLayout> layout;
  // Kept between frames so its memory can be reused, unless the receiver swaps it away.
  std::vector<uint8_t> pixels;
  bool streamed = false;  // reached paused or streaming once
  bool ended = false;
  bool closing = false;  // set under the loop lock by the destructor

  void end(const std::string& why) {
    if (ended || closing) return;
    // Set before the callback runs, so a second failure, or one raised from inside the callback,
    // is not reported again.
    ended = true;
    if (events.ended) events.ended(why);
  }

  void state_changed(pw_stream_state state, const char* error) {
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        end(std::string("PipeWire: ") + (error ? error : "stream error"));
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        // A stream that drops back before it was ever paused or streaming is not reported here.
        if (streamed) end("the compositor ended the stream");
        break;
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING:
        streamed = true;
        break;
      default:
        break;
    }
  }

  void param_changed(uint32_t id, const spa_pod* param) {
    // A null param means the format was cleared; the last layout and size then stay in place.
    if (id != SPA_PARAM_Format || !param) return;
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    layout = layout_of(info.format);
    if (!layout) {
      end("the compositor offers no pixel format we read");
      return;
    }
    format = info;

    // The pods below are built in this array and params points into it, so it must stay in scope
    // until the update call returns.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    // Memory buffers only: without a GPU there is nothing to import a DMA-BUF into.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 1, 32), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Asks for the header whose corrupted flag take() checks; the next entry asks for the crop
    // region it reads.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(stream, params, 3);
  }

  void process() {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With buffers 1, 2 and 3 waiting, 1 goes back when 2 arrives, 2 when 3 arrives, and 3 is left
    // to be read.
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
      if (newest) pw_stream_queue_buffer(stream, newest);
      newest = b;
    }
    if (!newest) return;
    take(newest->buffer);
    // Returned only after take() has copied the pixels, because the producer may overwrite a
    // buffer once it is queued again.
    pw_stream_queue_buffer(stream, newest);
  }

  void take(spa_buffer* buffer) {
    if (!layout || !buffer || buffer->n_datas < 1) return;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header))))
      if (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) return;
    const spa_data& d = buffer->datas[0];
    if ((d.type != SPA_DATA_MemPtr && d.type != SPA_DATA_MemFd) || !d.data || !d.chunk) return;
    // A buffer with no picture (only a pointer move, say) keeps the last frame.
    if (d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    // The offset wraps at the buffer's size, so an offset equal to maxsize becomes 0. The 1 avoids
    // a division by zero when maxsize is 0.
    const uint32_t offset = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
    BufferView view;
    view.data = static_cast<const uint8_t*>(d.data) + offset;
    // Limits the view to the memory behind the offset: maxsize 1000, offset 200 and chunk size 900
    // give 800 bytes.
    view.size = std::min<uint64_t>(d.chunk->size, d.maxsize - offset);
    view.width = static_cast<int32_t>(format.size.width);
    view.height = static_cast<int32_t>(format.size.height);
    // Without a stride, rows count as packed at four bytes a pixel: width 1920 gives 7680.
    view.stride = d.chunk->stride > 0 ? d.chunk->stride : view.width * 4;

    std::optional<Rect> crop;
    if (auto* region = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region))))
      if (spa_meta_region_is_valid(region))
        crop = Rect{region->region.position.x, region->region.position.y,
                    static_cast<int32_t>(region->region.size.width),
                    static_cast<int32_t>(region->region.size.height)};
    const Rect rect = visible_rect(view.width, view.height, crop);
    if (!copy_to_bgra(view, *layout, rect, pixels)) return;
    // The size reported is that of the visible rectangle, which a crop can make smaller than the
    // stream's.
    if (events.frame) events.frame(pixels, rect.width, rect.height);
  }

  static const pw_core_events& core_events() {
    // PipeWire keeps a pointer to this table rather than a copy, so it has to be static.
    static const pw_core_events e = [] {
      pw_core_events c{};
      c.version = PW_VERSION_CORE_EVENTS;
      c.error = [](void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<impl*>(data);
        guarded("capture: pipewire core", [&] {
          // Errors on other objects of the connection are passed over; a negative result on the
          // core itself ends the stream.
          if (id == PW_ID_CORE && res < 0)
            self->end(std::string("PipeWire: ") + (message ? message : "connection lost"));
        });
      };
      return c;
    }();
    return e;
  }

  static const pw_stream_events& stream_events() {
    static const pw_stream_events e = [] {
      pw_stream_events s{};
      s.version = PW_VERSION_STREAM_EVENTS;
      s.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<impl*>(data);
        guarded("capture: pipewire state", [&] { self->state_changed(state, error); });
      };
      s.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<impl*>(data);
        guarded("capture: pipewire format", [&] { self->param_changed(id, param); });
      };
      s.process = [](void* data) {
        auto* self = static_cast<impl*>(data);
        guarded("capture: pipewire frame", [&] { self->process(); });
      };
      return s;
    }();
    return e;
  }

  void teardown() {
    if (loop) {
      pw_thread_loop_lock(loop);
      // Disconnecting below changes the stream's state to unconnected, which would otherwise be
      // reported as the compositor ending it.
      closing = true;
      if (stream) {
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
      }
      if (core) pw_core_disconnect(core);
      // The lock must be released before stopping, since stop waits for the thread and the thread
      // needs the lock to finish. The context goes after that, and the loop it runs on last.
      pw_thread_loop_unlock(loop);
      pw_thread_loop_stop(loop);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
    stream = nullptr;
    core = nullptr;
    context = nullptr;
    loop = nullptr;
  }
};

Stream::Stream(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}

Stream::~Stream() { m_impl->teardown(); }

Expected<std::unique_ptr<Stream>> Stream::connect(int fd, uint32_t node, StreamEvents events) {
  static std::once_flag once;
  // PipeWire's initialisation is process-wide, while connect() may run on several threads at once.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });

  auto m = std::make_unique<impl>();
  m->events = std::move(events);
  // Wrapped this early so that every failing return below runs teardown() on whatever exists by
  // then.
  std::unique_ptr<Stream> stream(new Stream(std::move(m)));
  impl& s = *stream->m_impl;

  s.loop = pw_thread_loop_new("kelmo-capture", nullptr);
  if (!s.loop) {
    // The descriptor is still ours until the core takes it, so the early returns close it here.
    close(fd);
    return unexpected("PipeWire: cannot make a thread loop");
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context || pw_thread_loop_start(s.loop) < 0) {
    close(fd);
    return unexpected("PipeWire: cannot start");
  }

  // The loop's thread is already running; holding its lock keeps callbacks out until the listeners
  // and stream are in place.
  pw_thread_loop_lock(s.loop);
  std::string error;
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);  // owns fd from here on
  if (!s.core) {
    error = "PipeWire: cannot connect to the screen cast's remote";
  } else {
    pw_core_add_listener(s.core, &s.core_listener, &impl::core_events(), &s);
    s.stream = pw_stream_new(s.core, "kelmo-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
      error = "PipeWire: cannot make a stream";
    } else {
      pw_stream_add_listener(s.stream, &s.stream_listener, &impl::stream_events(), &s);
      uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      const spa_pod* params[1] = {format_offer(&b)};
      // A result of zero or more means only that connecting has begun; later failures come through
      // state_changed(). Mapping the buffers is what gives take() a data pointer for memfd
      // buffers.
      const int rc = pw_stream_connect(
          s.stream, PW_DIRECTION_INPUT, node,
          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
      if (rc < 0) error = std::string("PipeWire: cannot connect the stream: ") + spa_strerror(rc);
    }
  }
  // Events may arrive from here on, even before connect() returns. On failure the lock must be
  // free too, as the destructor stops the loop.
  pw_thread_loop_unlock(s.loop);
  if (!error.empty()) return unexpected(std::move(error));
  return stream;
}

}  // namespace kelmo::platform::capture::portal
