/*
 * Checks plane geometry, allocates one block per picture and hands the planes to libyuv for
 * scaling, rotation and ARGB conversion. The create overload with explicit strides is the gate:
 * the tight-stride overload goes through it, and scale and rotate get their output that way, so
 * its null becomes theirs. Both leave the source picture untouched, while the ARGB conversion
 * writes into a picture the caller already owns.
 */
#include "platform/media/i420_buffer.hpp"

#include <libyuv/convert.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cstdlib>

namespace kelmo::platform::media {

namespace {

// SIMD rows in libyuv read faster from aligned planes; 64 bytes covers AVX-512.
constexpr size_t kAlignment = 64;
// Far above any screen (8K is 50 MB) and within libyuv's int arithmetic.
constexpr unsigned long long kMaxBytes = 1ull << 30;

bool fits(int width, int height, int stride_y, int stride_u, int stride_v) {
  if (width < 1 || height < 1) return false;
  const int chroma_width = (width + 1) / 2;
  if (stride_y < width || stride_u < chroma_width || stride_v < chroma_width) return false;
  // The whole block must stay addressable with libyuv's int offsets.
  const auto rows = static_cast<unsigned long long>(height);
  // An odd height rounds up, so the last luma row still has chroma: 5 × 3 with strides 8, 4 and 4
  // needs 8 * 3 + 4 * 2 + 4 * 2 = 40 bytes.
  const auto chroma_rows = static_cast<unsigned long long>((height + 1) / 2);
  // Widened before multiplying: 65536 rows of 65536 bytes are 2^32, which 32-bit arithmetic could
  // not hold, and must be seen as too large.
  const unsigned long long total = rows * static_cast<unsigned long long>(stride_y) +
                                   chroma_rows * static_cast<unsigned long long>(stride_u) +
                                   chroma_rows * static_cast<unsigned long long>(stride_v);
  return total <= kMaxBytes;
}

}  // namespace

// The block comes from std::aligned_alloc, so it has to go back through free, not delete.
void I420Buffer::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

I420Buffer::I420Buffer(Key, int width, int height, int stride_y, int stride_u, int stride_v,
                       std::unique_ptr<uint8_t, FreeDeleter> data)
    : width_(width),
      height_(height),
      stride_y_(stride_y),
      stride_u_(stride_u),
      stride_v_(stride_v),
      data_(std::move(data)) {}

I420Buffer::~I420Buffer() = default;

std::shared_ptr<I420Buffer> I420Buffer::create(int width, int height, int stride_y, int stride_u,
                                               int stride_v) {
  if (!fits(width, height, stride_y, stride_u, stride_v)) return nullptr;
  const size_t chroma_rows = static_cast<size_t>((height + 1) / 2);
  const size_t size = static_cast<size_t>(stride_y) * height +
                      (static_cast<size_t>(stride_u) + stride_v) * chroma_rows;
  // aligned_alloc wants a multiple of the alignment: 40 bytes become (40 + 63) / 64 * 64 = 64.
  // Only the luma plane is sure to start aligned, since U follows at stride_y * height. The pixels
  // are uninitialised until someone writes them.
  const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  std::unique_ptr<uint8_t, FreeDeleter> data(
      static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
  if (!data) return nullptr;
  return std::make_shared<I420Buffer>(Key{}, width, height, stride_y, stride_u, stride_v,
                                      std::move(data));
}

std::shared_ptr<I420Buffer> I420Buffer::create(int width, int height) {
  return create(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

std::shared_ptr<I420Buffer> I420Buffer::scale(int width, int height) const {
  auto out = create(width, height);
  if (!out) return nullptr;
  libyuv::I420Scale(data_y(), stride_y_, data_u(), stride_u_, data_v(), stride_v_, width_, height_,
                    out->mutable_data_y(), out->stride_y(), out->mutable_data_u(), out->stride_u(),
                    out->mutable_data_v(), out->stride_v(), width, height, libyuv::kFilterBox);
  return out;
}

std::shared_ptr<I420Buffer> I420Buffer::rotate(VideoRotation rotation) const {
  const bool swaps = rotation == VideoRotation::k90 || rotation == VideoRotation::k270;
  // A 640 × 360 picture turned by 90 needs a 360 × 640 output. k0 also goes through here and
  // yields a copy.
  auto out = swaps ? create(height_, width_) : create(width_, height_);
  if (!out) return nullptr;
  libyuv::I420Rotate(data_y(), stride_y_, data_u(), stride_u_, data_v(), stride_v_,
                     out->mutable_data_y(), out->stride_y(), out->mutable_data_u(), out->stride_u(),
                     out->mutable_data_v(), out->stride_v(), width_, height_,
                     static_cast<libyuv::RotationMode>(static_cast<int>(rotation)));
  return out;
}

bool convert_argb_to_i420(const uint8_t* argb, int argb_stride, int width, int height,
                          I420Buffer& dst) {
  if (argb == nullptr || width < 1 || height < 1) return false;
  // A smaller picture is accepted and fills the top left corner; the rest of dst keeps its old
  // pixels.
  if (width > dst.width() || height > dst.height()) return false;
  // Dividing the stride avoids an overflow in width * 4 and also refuses negative strides.
  if (argb_stride / 4 < width) return false;
  return libyuv::ARGBToI420(argb, argb_stride, dst.mutable_data_y(), dst.stride_y(),
                            dst.mutable_data_u(), dst.stride_u(), dst.mutable_data_v(),
                            dst.stride_v(), width, height) == 0;
}

}  // namespace kelmo::platform::media
