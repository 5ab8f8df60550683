/*
 * Produces moving test pictures that carry their creation time in the image and reads that time
 * back from a picture. The FramePump thread asks TestPattern for a frame, which copies shifted
 * rows and then has draw_stamp paint the time over the top left, and pushes it into the video
 * source. read_stamp undoes draw_stamp, so both must keep the same block layout. The painted time
 * is wall-clock milliseconds, while the frame's timestamp counts steady-clock microseconds from
 * the start of the pump.
 */
#include "support/livekit_pattern.hpp"

#include <chrono>
#include <cstring>
#include <ctime>

namespace kelmo::testing {

using kelmo::platform::media::I420Buffer;
using kelmo::platform::media::VideoFrame;

namespace {

// 64 blocks of 16 pixels need a picture at least 1024 wide and 16 high. Smaller ones go out
// without a stamp, and read_stamp returns nothing for them.
constexpr int kBlock = 16;
constexpr int kBits = 64;

void draw_stamp(I420Buffer& picture, int64_t stamp_ms) {
  if (picture.width() < kBlock * kBits || picture.height() < kBlock) return;
  // Bits 0 to 3 are the marker 1010, 4 to 51 the stamp, 52 to 59 the check byte and 60 to 63 the
  // marker 0101.
  uint8_t bits[kBits] = {1, 0, 1, 0};
  uint8_t check = 0;
  for (int i = 0; i < 6; ++i) {
    // The highest byte comes first, with shifts from 40 down to 0. Only the low 48 bits are
    // stored, so a stamp must lie between 0 and 2^48 - 1 to come back unchanged.
    const uint8_t byte = static_cast<uint8_t>(stamp_ms >> (8 * (5 - i)));
    check ^= byte;
    for (int j = 0; j < 8; ++j) bits[4 + i * 8 + j] = (byte >> (7 - j)) & 1;
  }
  for (int j = 0; j < 8; ++j) bits[52 + j] = (check >> (7 - j)) & 1;
  bits[60] = 0;
  bits[61] = 1;
  bits[62] = 0;
  bits[63] = 1;
  for (int y = 0; y < kBlock; ++y) {
    uint8_t* row = picture.mutable_data_y() + static_cast<size_t>(y) * picture.stride_y();
    // 235 and 16 are white and black in video range, well to either side of the reader's threshold
    // of 128.
    for (int b = 0; b < kBits; ++b) std::memset(row + b * kBlock, bits[b] ? 235 : 16, kBlock);
  }
  // Chroma has half the resolution, so 8 rows of 512 bytes cover the stamp; 128 is neutral and
  // leaves the blocks grey.
  for (int y = 0; y < kBlock / 2; ++y) {
    std::memset(picture.mutable_data_u() + static_cast<size_t>(y) * picture.stride_u(), 128,
                kBits * kBlock / 2);
    std::memset(picture.mutable_data_v() + static_cast<size_t>(y) * picture.stride_v(), 128,
                kBits * kBlock / 2);
  }
}

}  // namespace

std::optional<int64_t> read_stamp(const I420Buffer& picture) {
  if (picture.width() < kBlock * kBits || picture.height() < kBlock) return std::nullopt;
  uint8_t bits[kBits];
  for (int b = 0; b < kBits; ++b) {
    int sum = 0;
    // Only the inner 8 by 8 pixels are averaged, which leaves out the 4 pixels at each edge where
    // compression mixes neighbouring blocks.
    for (int y = 4; y < 12; ++y) {
      const uint8_t* row = picture.data_y() + static_cast<size_t>(y) * picture.stride_y();
      for (int x = 4; x < 12; ++x) sum += row[b * kBlock + x];
    }
    bits[b] = sum / 64 > 128;
  }
  const uint8_t head[] = {1, 0, 1, 0}, tail[] = {0, 1, 0, 1};
  if (std::memcmp(bits, head, 4) != 0 || std::memcmp(bits + 60, tail, 4) != 0) return std::nullopt;
  int64_t stamp = 0;
  uint8_t check = 0, sum = 0;
  for (int i = 0; i < 6; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = static_cast<uint8_t>(byte << 1 | bits[4 + i * 8 + j]);
    sum ^= byte;
    stamp = stamp << 8 | byte;
  }
  for (int j = 0; j < 8; ++j) check = static_cast<uint8_t>(check << 1 | bits[52 + j]);
  // The check is the XOR of the six bytes, so a single misread bit is caught and gives no stamp
  // instead of a wrong one.
  if (check != sum) return std::nullopt;
  return stamp;
}

namespace {

// Counts the calling thread's processor time, so both readings must come from the measured thread;
// time asleep does not count.
int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

TestPattern::TestPattern(int width, int height) : width_(width), height_(height) {
  // Stripes of several widths and a ramp: detail for the encoder, which the motion keeps fresh.
  luma_row_.resize(static_cast<size_t>(width) * 2);
  // The row holds the pattern twice, so a full width can be copied from any offset up to the width
  // without wrapping. At p = 45 the value is 190 + 45 / 3 = 205, and the highest possible, 222,
  // still fits a byte.
  for (size_t x = 0; x < luma_row_.size(); ++x) {
    const size_t p = x % static_cast<size_t>(width);
    luma_row_[x] = static_cast<uint8_t>(((p / 40) % 2 ? 190 : 70) + (p % 97) / 3);
  }
  const int chroma_width = (width + 1) / 2;
  chroma_row_.resize(static_cast<size_t>(chroma_width) * 2);
  for (size_t x = 0; x < chroma_row_.size(); ++x) {
    chroma_row_[x] = static_cast<uint8_t>(96 + (x % static_cast<size_t>(chroma_width)) * 64 /
                                                   static_cast<size_t>(chroma_width));
  }
}

// The index must not be negative, or the offsets could lead past the end of the doubled rows. The
// result is null when no buffer can be created.
std::shared_ptr<I420Buffer> TestPattern::frame(int64_t index, int64_t stamp_ms) const {
  auto picture = I420Buffer::create(width_, height_);
  if (!picture) return nullptr;
  for (int y = 0; y < height_; ++y) {
    // Diagonal stripes that drift right by 6 pixels a frame.
    const size_t offset = static_cast<size_t>((index * 6 + y / 2) % width_);
    // Starting at width - offset moves the pattern right: with width 1280, index 1 and y 0 the
    // copy begins at 1274, so pixel 6 shows the pattern's first value.
    std::memcpy(picture->mutable_data_y() + static_cast<size_t>(y) * picture->stride_y(),
                luma_row_.data() + (static_cast<size_t>(width_) - offset),
                static_cast<size_t>(width_));
  }
  const int cw = picture->chroma_width();
  for (int y = 0; y < picture->chroma_height(); ++y) {
    const size_t offset = static_cast<size_t>((index * 2 + y) % cw);
    std::memcpy(picture->mutable_data_u() + static_cast<size_t>(y) * picture->stride_u(),
                chroma_row_.data() + offset, static_cast<size_t>(cw));
    // V starts at cw - offset and U at offset, so the two colour planes drift in opposite
    // directions.
    std::memcpy(picture->mutable_data_v() + static_cast<size_t>(y) * picture->stride_v(),
                chroma_row_.data() + (static_cast<size_t>(cw) - offset), static_cast<size_t>(cw));
  }
  // Drawn last, since the row copies would overwrite it.
  draw_stamp(*picture, stamp_ms);
  return picture;
}

FramePump::FramePump(std::shared_ptr<kelmo::platform::media::VideoSource> source, int width,
                     int height, int fps) {
  thread_ = std::thread([this, source = std::move(source), width, height, fps] {
    TestPattern pattern(width, height);
    // fps must be above zero because it divides here; 30 gives 33333 microseconds.
    const auto interval = std::chrono::microseconds(1'000'000 / fps);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int64_t i = 0; !stop_; ++i) {
      const int64_t cpu_before = thread_cpu_ns();
      const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      VideoFrame frame;
      frame.buffer = pattern.frame(i, stamp);
      frame.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      source->push_frame(frame);
      pushed_ = i + 1;
      // Covers building and pushing the picture, not the sleep below.
      cpu_ns_ += thread_cpu_ns() - cpu_before;
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      if (next > now) {
        std::this_thread::sleep_for(next - now);
      } else {
        // A late frame moves the schedule to the present, so the pump does not send a burst to
        // catch up.
        next = now;
      }
    }
  });
}

FramePump::~FramePump() { stop(); }

// The thread sees the flag after its current frame and sleep, so this can block for about one
// interval. A second call, such as the destructor's after an explicit stop, finds nothing left to
// join.
void FramePump::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelmo::testing
