#pragma once
// A local video track: a name and the native video source whose frames it carries.

#include <memory>
#include <string>

#include "platform/media/video_source.hpp"

namespace kelmo::platform::livekit {

class LocalVideoTrack {
 public:
  // Any thread. Null when source is null.
  static std::shared_ptr<LocalVideoTrack> create(std::string name,
                                                 std::shared_ptr<media::VideoSource> source);

  // Any thread.
  const std::string& name() const { return name_; }
  // Any thread.
  const std::shared_ptr<media::VideoSource>& source() const { return source_; }

  LocalVideoTrack(std::string name, std::shared_ptr<media::VideoSource> source)
      : name_(std::move(name)), source_(std::move(source)) {}

 private:
  std::string name_;
  std::shared_ptr<media::VideoSource> source_;
};

}  // namespace kelmo::platform::livekit
