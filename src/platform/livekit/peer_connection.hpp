#pragma once
// One WebRTC peer connection: a GStreamer pipeline around webrtcbin (ICE by libnice, DTLS-SRTP).
// Lives on the client loop's thread; its operations and callbacks run there, whatever thread
// GStreamer reports on.

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/livekit/client_loop.hpp"
#include "platform/livekit/ice.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::livekit {

enum class PcState { New, Connecting, Connected, Disconnected, Failed, Closed };

class PeerConnection {
 public:
  struct Callbacks {
    std::function<void(std::string candidate_init_json)> on_local_candidate;
    std::function<void(PcState)> on_state;
    std::function<void(std::string error)> on_error;  // the pipeline failed
    // The connection's own transport failed (the other side closed it, mostly).
    std::function<void(std::string error)> on_transport_error;
  };

  // Loop thread. The pipeline is playing when this returns.
  static Expected<std::unique_ptr<PeerConnection>> create(const std::string& name,
                                                          std::shared_ptr<Dispatcher> dispatcher,
                                                          const WebrtcbinIce& ice,
                                                          Callbacks callbacks);
  // Loop thread. Stops the pipeline; no callback runs afterwards.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Loop thread. Adds a send-only video transceiver fed by branch (whose "src" pad gives RTP of
  // codec), announced in the SDP under stream_id. Gives the track id the SDP carries for it.
  Expected<std::string> add_video_sender(GstElement* branch, GstCaps* codec,
                                         const std::string& stream_id);
  // Loop thread. Undoes add_video_sender for that branch (best effort).
  void remove_video_sender(GstElement* branch);

  // Loop thread. Creates an offer and makes it the local description; gives its SDP. With
  // ice_restart the offer carries new ICE credentials, which restarts ICE once answered.
  void create_offer(std::function<void(Expected<std::string>)> done, bool ice_restart = false);
  // Loop thread. Takes a remote offer and answers it; gives the answer's SDP.
  void answer_offer(const std::string& offer_sdp, std::function<void(Expected<std::string>)> done);
  // Loop thread. Takes the remote answer to our offer.
  void accept_answer(const std::string& answer_sdp, std::function<void(Expected<void>)> done);
  // Loop thread. Candidates that arrive before the remote description wait for it.
  void add_remote_candidate(const RemoteCandidate& candidate);

  PcState state() const;

  struct impl;
  explicit PeerConnection(std::unique_ptr<impl> m);

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::livekit
