/*
 * Builds the list of screens and windows for the picker, optionally with a small picture of each.
 * The command moves the whole listing to the blocking pool, where one capturer per kind names the
 * sources and a further capturer per source takes its thumbnail. Frames reach the lister through a
 * one-slot channel: the capturer's callback samples a frame down and puts it in, and the lister
 * waits on the other end. The picture is then encoded as JPEG and carried as a data URL in the
 * JSON answer.
 */
#include "screen/sources.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/codec/base64.hpp"
#include "platform/codec/jpeg.hpp"

namespace kelmo_lib::screen {

namespace capture = kelmo::platform::capture;
namespace json = kelmo::platform::json;

namespace {

constexpr int kJpegQuality = 70;
constexpr std::string_view kKelmoTitle = "Kelmo";

// Code points with Unicode's White_Space property beyond ASCII.
bool is_unicode_space(uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

json::Value write_capture_source(const CaptureSource& source) {
  json::Value out = json::Value::object();
  out["id"] = source.id;
  out["kind"] = std::string(kind_name(source.kind));
  out["title"] = source.title;
  out["thumb"] = source.thumb ? json::Value(*source.thumb) : json::Value(nullptr);
  return out;
}

// Decodes the UTF-8 by hand and stops at the first character that is not white space; malformed or
// cut-off sequences count as visible text.
bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) return false;
      ++i;
      continue;
    }
    // Only two- and three-byte sequences can be white space; anything else is not.
    uint32_t c = 0;
    size_t length = 0;
    if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      length = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      length = 3;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 80 83 starts as 2, becomes 0x80, then 0x2003,
      // which is a space.
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> display_title(SourceKind kind, std::string_view title, size_t n,
                                         size_t count) {
  if (kind == SourceKind::Window) {
    // The title must match exactly; a window whose title merely contains the name is still listed.
    if (is_blank(title) || title == kKelmoTitle) return std::nullopt;
    return std::string(title);
  }
  // A lone screen keeps its own title. With two or more, or when that title is blank, the entry is
  // numbered, as in "Screen 2".
  if (count == 1 && !is_blank(title)) return std::string(title);
  return "Screen " + std::to_string(n);
}

std::optional<ThumbnailImage> sample_thumbnail(const capture::Frame& frame) {
  const int64_t w = frame.width;
  const int64_t h = frame.height;
  if (w <= 0 || h <= 0) return std::nullopt;
  const int64_t tw = std::min<int64_t>(w, kThumbnailMaxWidth);
  // Keeps the aspect ratio, rounding down: 1920×1080 becomes 320×180. A very flat frame such as
  // 4000×5 would round to 0 rows, so at least one is kept.
  const int64_t th = std::max<int64_t>(1, h * tw / w);
  ThumbnailImage image;
  image.width = static_cast<uint32_t>(tw);
  image.height = static_cast<uint32_t>(th);
  // The zero fill is what makes the pixels skipped below come out black.
  image.rgb.assign(static_cast<size_t>(tw * th * 3), 0);
  // A frame without data counts as zero bytes, so every pixel is skipped and the image is wholly
  // black.
  const int64_t size = frame.data ? static_cast<int64_t>(frame.size) : 0;
  uint8_t* out = image.rgb.data();
  for (int64_t y = 0; y < th; ++y) {
    // Maps the output row back to a source row before applying the stride: at 1080 rows sampled to
    // 180, row 179 reads source row 1074. The stride is in bytes and may exceed width × 4.
    const int64_t row = (y * h / th) * frame.stride;
    for (int64_t x = 0; x < tw; ++x, out += 3) {
      const int64_t o = row + (x * w / tw) * 4;
      // A negative stride must not reach before the buffer either.
      if (o < 0 || o + 2 >= size) continue;
      // Reverses blue, green, red into red, green, blue; the fourth source byte is dropped.
      out[0] = frame.data[o + 2];
      out[1] = frame.data[o + 1];
      out[2] = frame.data[o];
    }
  }
  return image;
}

void ThumbnailChannel::send(ThumbnailImage image) {
  {
    std::lock_guard lock(mutex_);
    // The first image wins while the slot is full, so a fast capturer cannot replace a picture the
    // lister is about to take.
    if (receiver_gone_ || image_) return;
    image_ = std::move(image);
  }
  ready_.notify_all();
}

std::optional<ThumbnailImage> ThumbnailChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once for an image sent before the wait began, and keeps a spurious
  // wake-up from ending the wait early.
  ready_.wait_for(lock, timeout, [&] { return image_.has_value(); });
  // Empties the slot as it reads it; after a time-out the slot is still empty and the result is
  // none.
  return std::exchange(image_, std::nullopt);
}

void ThumbnailChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  image_.reset();
}

void on_thumbnail_frame(ThumbnailChannel& sender, const capture::CaptureResult& result) {
  if (result.status != capture::CaptureResult::Status::Success) return;
  if (auto image = sample_thumbnail(result.frame)) sender.send(std::move(*image));
}

std::optional<std::string> thumbnail_data_url(const ThumbnailImage& image) {
  uint64_t bytes = 0;
  // The products are checked for overflow, since a wrapped size could pass the comparison and let
  // the encoder read past the pixels. Extra bytes in the buffer are tolerated.
  if (__builtin_mul_overflow(uint64_t(image.width), uint64_t(image.height), &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t(3), &bytes) || bytes > image.rgb.size())
    return std::nullopt;
  auto jpeg =
      kelmo::platform::codec::encode_jpeg_rgb(image.rgb, image.width, image.height, kJpegQuality);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + kelmo::platform::codec::base64_encode(*jpeg);
}

std::optional<std::string> make_thumbnail(const CapturerFactory& create_capturer, SourceKind kind,
                                          uint64_t native_id) {
  auto capturer =
      create_capturer(capture_kind(kind), capture::CaptureOptions{.draw_cursor = false});
  if (!capturer) return std::nullopt;
  // A source that cannot be selected would only run out the deadline.
  if (!capturer->select_source(native_id)) return std::nullopt;
  // Shared with the callback, which holds its own reference, so the channel lives as long as the
  // capturer keeps that callback.
  auto channel = std::make_shared<ThumbnailChannel>();
  capturer->start(
      [channel](const capture::CaptureResult& result) { on_thumbnail_frame(*channel, result); });
  std::optional<ThumbnailImage> image;
  const auto deadline = std::chrono::steady_clock::now() + kThumbnailDeadline;
  // The deadline is tested before each round, so a wait begun just short of 700 ms can run to
  // about 760 ms. Each round asks for another frame, because a request may fail or bring nothing
  // within its 60 ms.
  while (!image && std::chrono::steady_clock::now() < deadline) {
    capturer->capture_frame();
    image = channel->receive_for(kThumbnailWait);
  }
  // Closed before the capturer is destroyed, so a frame still delivered during its teardown is
  // discarded.
  channel->close_receiver();
  capturer.reset();
  if (!image) return std::nullopt;
  return thumbnail_data_url(*image);
}

std::vector<CaptureSource> list_sources(bool thumbs, const CapturerFactory& create_capturer) {
  std::vector<CaptureSource> result;
  for (SourceKind kind : kSourceKinds) {
    std::vector<capture::Source> listed;
    {
      // This capturer serves just for the names; the inner scope destroys it before the thumbnails
      // create their own.
      auto capturer =
          create_capturer(capture_kind(kind), capture::CaptureOptions{.draw_cursor = false});
      // A kind without a capturer is skipped, and the other kind is still listed.
      if (!capturer) continue;
      listed = capturer->sources();
    }
    for (size_t i = 0; i < listed.size(); ++i) {
      auto title = display_title(kind, listed[i].title, i + 1, listed.size());
      if (!title) continue;
      CaptureSource entry{format_source_id({kind, listed[i].id}), kind, std::move(*title), {}};
      // A source chosen in a dialog gets no thumbnail attempt, so it stays listed with a null
      // picture.
      if (thumbs && !listed[i].chosen_in_dialog) {
        entry.thumb = make_thumbnail(create_capturer, kind, listed[i].id);
        // A window that yields no picture is left out, whereas a screen stays with a null one.
        // Without thumbnails this filter does not run, so the two listings may differ in length.
        if (!entry.thumb && kind == SourceKind::Window) continue;
      }
      result.push_back(std::move(entry));
    }
  }
  return result;
}

kelmo::platform::runtime::Task<kelmo::platform::ipc::Answer> screen_sources(
    kelmo::platform::runtime::Runtime& runtime, bool thumbs, CapturerFactory create_capturer) {
  std::vector<CaptureSource> sources;
  try {
    // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto list = [thumbs, create_capturer] { return list_sources(thumbs, create_capturer); };
    sources = co_await runtime.run_blocking(std::move(list));
  } catch (const std::exception& error) {
    // An exception from the listing becomes the command's error text instead of escaping the task.
    co_return kelmo::unexpected(std::string(error.what()));
  }
  json::Value answer = json::Value::array();
  for (const auto& source : sources) answer.push_back(write_capture_source(source));
  co_return answer;
}

}  // namespace kelmo_lib::screen
