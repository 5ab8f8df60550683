#pragma once
// Planar YUV 4:2:0 pictures (I420) and the pixel work on them: conversion from 32-bit ARGB,
// scaling and rotation, all done with libyuv.

#include <cstdint>
#include <memory>

namespace kelmo::platform::media {

// Clockwise rotation of a picture, in degrees.
enum class VideoRotation { k0 = 0, k90 = 90, k180 = 180, k270 = 270 };

// One I420 picture in a single heap block: the luma plane, then U, then V. The chroma planes have
// (height + 1) / 2 rows. Not synchronised: write it on one thread, then share it read-only.
class I420Buffer {
 public:
  // A picture of width × height with the given strides (bytes per row). Null when a side is below
  // 1, a stride is shorter than its plane's row, the block would exceed 1 GiB, or memory is out.
  static std::shared_ptr<I420Buffer> create(int width, int height, int stride_y, int stride_u,
                                            int stride_v);
  // The same with the tightest strides: width and (width + 1) / 2.
  static std::shared_ptr<I420Buffer> create(int width, int height);

  ~I420Buffer();
  I420Buffer(const I420Buffer&) = delete;
  I420Buffer& operator=(const I420Buffer&) = delete;

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  // Only create() makes the key, so only create() reaches the constructor through make_shared.
  class Key {
    friend class I420Buffer;
    Key() = default;
  };

 public:
  I420Buffer(Key, int width, int height, int stride_y, int stride_u, int stride_v,
             std::unique_ptr<uint8_t, FreeDeleter> data);

  int width() const { return width_; }
  int height() const { return height_; }
  int chroma_width() const { return (width_ + 1) / 2; }
  int chroma_height() const { return (height_ + 1) / 2; }
  int stride_y() const { return stride_y_; }
  int stride_u() const { return stride_u_; }
  int stride_v() const { return stride_v_; }

  const uint8_t* data_y() const { return data_.get(); }
  const uint8_t* data_u() const { return data_.get() + offset_u(); }
  const uint8_t* data_v() const { return data_.get() + offset_v(); }
  uint8_t* mutable_data_y() { return data_.get(); }
  uint8_t* mutable_data_u() { return data_.get() + offset_u(); }
  uint8_t* mutable_data_v() { return data_.get() + offset_v(); }

  // Byte offsets of the chroma planes from the start of the block, and its whole size.
  size_t offset_u() const { return static_cast<size_t>(stride_y_) * height_; }
  size_t offset_v() const { return offset_u() + static_cast<size_t>(stride_u_) * chroma_height(); }
  size_t size() const { return offset_v() + static_cast<size_t>(stride_v_) * chroma_height(); }

  // A new picture of width × height holding this one scaled with box filtering. Null for a side
  // below 1.
  std::shared_ptr<I420Buffer> scale(int width, int height) const;

  // A new picture holding this one turned clockwise; 90 and 270 swap width and height.
  std::shared_ptr<I420Buffer> rotate(VideoRotation rotation) const;

 private:
  int width_;
  int height_;
  int stride_y_;
  int stride_u_;
  int stride_v_;
  std::unique_ptr<uint8_t, FreeDeleter> data_;  // aligned block
};

// Converts width × height pixels of 32-bit ARGB (bytes blue, green, red, alpha in memory) read
// with argb_stride bytes per row into dst's three planes, BT.601 limited range as WebRTC does.
// False when the sizes do not fit dst or the arguments are not usable; dst is then untouched.
bool convert_argb_to_i420(const uint8_t* argb, int argb_stride, int width, int height,
                          I420Buffer& dst);

}  // namespace kelmo::platform::media
