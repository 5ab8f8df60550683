/*
 * Builds a shared track from a name and a video source, giving null when there is no source.
 */
#include "platform/livekit/local_video_track.hpp"

namespace kelmo::platform::livekit {

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(
    std::string name, std::shared_ptr<media::VideoSource> source) {
  if (!source) return nullptr;
  return std::make_shared<LocalVideoTrack>(std::move(name), std::move(source));
}

}  // namespace kelmo::platform::livekit
