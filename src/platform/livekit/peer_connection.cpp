#include "platform/livekit/peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>

#include "platform/glib/handle.hpp"
#include "platform/guard.hpp"
#include "platform/media/gst/gstreamer.hpp"

namespace kelmo::platform::livekit {

namespace {

// What the guard reports a failed callback under.
constexpr std::string_view kArea = "room";
// Far more than a connection gathers.
constexpr size_t kMaxPendingCandidates = 256;

using glib::error_text;
using glib::GObjectPtr;

PcState from_gst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PcState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PcState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PcState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PcState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PcState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PcState::Closed;
  }
  // Reached for a value outside the known enumerators, which is treated as a lost connection.
  return PcState::Failed;
}

// What a reply of webrtcbin's carries: the SDP of a created description, nothing, or an error.
Expected<std::string> read_reply(GstPromise* promise, const char* field) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return unexpected("the WebRTC operation was interrupted");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    glib::GErrorPtr error(raw);
    return unexpected(error_text(error.get(), "the WebRTC operation failed"));
  }
  if (!field) return std::string();
  GstWebRTCSessionDescription* description = nullptr;
  if (!reply ||
      !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                         nullptr) ||
      !description) {
    return unexpected(std::string("no ") + field + " was created");
  }
  glib::GCharPtr text(gst_sdp_message_as_text(description->sdp));
  gst_webrtc_session_description_free(description);
  return std::string(text.get());
}

// On success the caller owns the returned description and must free it; the description in turn
// takes over the parsed message.
Expected<GstWebRTCSessionDescription*> parse_description(GstWebRTCSDPType type,
                                                         const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  if (!message) return unexpected("the session description cannot be read");
  // The parser can return a message without media although the text contains "m=". That is refused
  // here rather than passed on as an empty session; a text without "m=" is accepted.
  if (gst_sdp_message_medias_len(message) == 0 && sdp.find("m=") != std::string::npos) {
    gst_sdp_message_free(message);
    return unexpected("the session description cannot be read");
  }
  return gst_webrtc_session_description_new(type, message);
}

// Runs fn with the libnice agent behind webrtcbin's ICE, when there is one.
template <class Fn>
void with_nice_agent(GstElement* webrtc, Fn fn) {
  GstWebRTCICE* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  if (!ice_agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent")) {
    NiceAgent* nice = nullptr;
    g_object_get(ice_agent, "agent", &nice, nullptr);
    if (nice) {
      fn(nice);
      g_object_unref(nice);
    }
  }
  gst_object_unref(ice_agent);
}

}  // namespace

struct PeerConnection::impl {
  std::string name;
  std::shared_ptr<Dispatcher> dispatcher;
  Callbacks callbacks;
  GObjectPtr<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  std::vector<gulong> handlers;
  LoopSource bus_watch;
  PcState state = PcState::New;
  bool remote_set = false;
  std::string remote_ufrag;                   // the remote description's first ICE ufrag
  std::vector<std::string> local_candidates;  // as sent, for an ICE restart
  // Indexed by m-line, to find the m-line of a candidate that names only its mid.
  std::vector<std::string> remote_mids;
  std::vector<RemoteCandidate> pending_candidates;
  // One outgoing track: the branch identifies it for removal, and the pad is what has to be given
  // back to webrtcbin.
  struct Sender {
    GstElement* branch;
    GstPad* sink_pad;  // request pad, own reference
  };
  std::vector<Sender> senders;
  // Closures posted from GStreamer threads hold this weakly: they may outlive the connection.
  std::shared_ptr<impl*> alive = std::make_shared<impl*>(this);

  // Data of one signal handler, freed by GLib once the handler is gone and not running.
  struct Target {
    // The strong reference lets a handler post even while the connection is going away; the weak
    // one then turns that work into nothing. The pipeline pointer is not owned, since a reference
    // held by a handler's data would keep the pipeline alive in a cycle.
    std::shared_ptr<Dispatcher> dispatcher;
    std::weak_ptr<impl*> self;
    GstElement* pipeline;
  };
  // The callback has to be a plain function pointer, hence the unary plus on the lambdas passed
  // in. What it needs travels in its Target, and the handler id is kept for the destructor to
  // disconnect.
  template <class Callback>
  void connect(gpointer instance, const char* signal, Callback callback) {
    auto target = std::make_unique<Target>(Target{dispatcher, alive, pipeline.get()});
    handlers.push_back(g_signal_connect_data(
        instance, signal, G_CALLBACK(callback), target.release(),
        [](gpointer data, GClosure*) {
          std::unique_ptr<Target> reclaim(static_cast<Target*>(data));
        },
        GConnectFlags(0)));
  }

  // Runs work on the loop if the connection still exists then.
  static void post(const Target& target, std::function<void(impl&)> work) {
    target.dispatcher->post([self = target.self, work = std::move(work)] {
      if (auto s = self.lock()) work(**s);
    });
  }

  // A promise whose reply continues on the loop.
  GstPromise* promise(const char* field, std::function<void(impl&, Expected<std::string>)> then) {
    struct Op {
      Target target;
      const char* field;
      std::function<void(impl&, Expected<std::string>)> then;
    };
    auto op =
        std::make_unique<Op>(Op{Target{dispatcher, alive, pipeline.get()}, field, std::move(then)});
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          guarded(kArea, [&] {
            auto* op = static_cast<Op*>(data);
            auto result = read_reply(p, op->field);
            post(op->target,
                 [then = op->then, result = std::move(result)](impl& self) { then(self, result); });
          });
        },
        op.release(), [](gpointer data) { std::unique_ptr<Op> reclaim(static_cast<Op*>(data)); });
  }

  void set_description(const char* signal, GstWebRTCSDPType type, const std::string& sdp,
                       std::function<void(impl&, Expected<std::string>)> then) {
    auto description = parse_description(type, sdp);
    if (!description) {
      // An unreadable description calls then at once, before this function returns. Other outcomes
      // arrive later through the loop, so callers must cope with both orders.
      then(*this, unexpected(description.error()));
      return;
    }
    GstPromise* p = promise(nullptr, std::move(then));
    // The emission passes both on without giving up ownership, so our promise reference and our
    // description are released afterwards.
    g_signal_emit_by_name(webrtc, signal, *description, p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(*description);
  }

  // Creates an offer or answer, makes it the local description and gives its SDP.
  void create_local(const char* signal, const char* field, GstWebRTCSDPType type,
                    std::function<void(Expected<std::string>)> done, bool ice_restart = false) {
    GstPromise* p = promise(field, [type, ice_restart, done = std::move(done)](
                                       impl& self, Expected<std::string> created) {
      if (!created) {
        done(created);
        return;
      }
      const std::string sdp = ice_restart ? with_new_ice_credentials(*created) : *created;
      self.set_description("set-local-description", type, sdp,
                           [done, sdp, ice_restart](impl& self, Expected<std::string> set) {
                             if (!set) {
                               done(unexpected(set.error()));
                               return;
                             }
                             if (ice_restart) self.announce_candidates_again();
                             done(sdp);
                           });
    });
    g_signal_emit_by_name(webrtc, signal, nullptr, p);
    gst_promise_unref(p);
  }

  // Takes the remote description; then runs once it is set, fail when it cannot be.
  void set_remote(GstWebRTCSDPType type, const std::string& sdp,
                  std::function<void(const std::string&)> fail, std::function<void(impl&)> then) {
    set_description("set-remote-description", type, sdp,
                    [sdp, fail = std::move(fail), then = std::move(then)](
                        impl& self, Expected<std::string> set) {
                      if (!set) {
                        fail(set.error());
                        return;
                      }
                      // Runs before then, so waiting candidates are already handed over when an
                      // answer is created.
                      self.remote_description_set(sdp);
                      then(self);
                    });
  }

  // webrtcbin neither restarts ICE nor notices a restart: new credentials in the descriptions
  // alone would leave libnice checking with the old ones, and the connection dies once the
  // other side drops its old candidates. libnice keeps the selected pair meanwhile.
  void restart_ice() {
    with_nice_agent(webrtc, [](NiceAgent* nice) { nice_agent_restart(nice); });
  }

  // libnice gathers once: after a restart the other side learns the same candidates again,
  // now under the new credentials, instead of waiting to discover them from checks.
  void announce_candidates_again() {
    if (!callbacks.on_local_candidate) return;
    for (const auto& json : local_candidates) callbacks.on_local_candidate(json);
  }

  void remote_description_set(const std::string& sdp) {
    remote_set = true;
    remote_ufrag = ice_ufrag(sdp);
    remote_mids = media_ids(sdp);
    auto pending = std::move(pending_candidates);
    pending_candidates.clear();
    for (const auto& candidate : pending) {
      if (of_current_generation(candidate)) {
        add_candidate(candidate);
      } else {
        pending_candidates.push_back(candidate);
      }
    }
  }

  // A candidate of another ICE generation (one that restarts ICE, before its description got
  // here) would be lost to the restart or checked with the wrong credentials.
  bool of_current_generation(const RemoteCandidate& candidate) const {
    return !candidate.ufrag || remote_ufrag.empty() || *candidate.ufrag == remote_ufrag;
  }

  void add_candidate(const RemoteCandidate& candidate) {
    if (candidate.candidate.empty()) return;  // end of candidates: nothing to do
    unsigned mline = 0;
    if (candidate.mline_index) {
      mline = *candidate.mline_index;
    } else if (candidate.mid) {
      auto it = std::find(remote_mids.begin(), remote_mids.end(), *candidate.mid);
      if (it != remote_mids.end()) mline = static_cast<unsigned>(it - remote_mids.begin());
    }
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, candidate.candidate.c_str());
  }
};

PeerConnection::PeerConnection(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}

Expected<std::unique_ptr<PeerConnection>> PeerConnection::create(
    const std::string& name, std::shared_ptr<Dispatcher> dispatcher, const WebrtcbinIce& ice,
    Callbacks callbacks) {
  auto made = media::gst::make_element("webrtcbin", "webrtc");
  if (!made) return unexpected(made.error());
  auto m = std::make_unique<impl>();
  m->name = name;
  m->dispatcher = std::move(dispatcher);
  m->callbacks = std::move(callbacks);
  m->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(name.c_str()))));
  m->webrtc = *made;
  gst_bin_add(GST_BIN(m->pipeline.get()), m->webrtc);
  gst_util_set_object_arg(G_OBJECT(m->webrtc), "bundle-policy", "max-bundle");
  if (!ice.stun_server.empty()) {
    g_object_set(m->webrtc, "stun-server", ice.stun_server.c_str(), nullptr);
  }
  for (const auto& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(m->webrtc, "add-turn-server", turn.c_str(), &added);
  }
  // libnice would otherwise ask the local network's routers for port mappings (UPnP).
  with_nice_agent(m->webrtc, [&](NiceAgent* nice) {
    g_object_set(nice, "upnp", FALSE, nullptr);
    if (ice.force_relay) g_object_set(nice, "force-relay", TRUE, nullptr);
  });

  m->connect(
      m->webrtc, "on-ice-candidate",
      +[](GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
        guarded(kArea, [&] {
          const auto& target = *static_cast<impl::Target*>(data);
          std::string mid;
          GstWebRTCSessionDescription* local = nullptr;
          g_object_get(webrtc, "local-description", &local, nullptr);
          if (local) {
            if (mline < gst_sdp_message_medias_len(local->sdp)) {
              const char* value = gst_sdp_media_get_attribute_val(
                  gst_sdp_message_get_media(local->sdp, mline), "mid");
              if (value) mid = value;
            }
            gst_webrtc_session_description_free(local);
          }
          const bool end = !candidate || !*candidate;
          std::string json = candidate_init_json(candidate ? candidate : "", mid, mline);
          impl::post(target, [json = std::move(json), end](impl& self) {
            if (!end) self.local_candidates.push_back(json);
            if (self.callbacks.on_local_candidate) self.callbacks.on_local_candidate(json);
          });
        });
      });
  m->connect(
      m->webrtc, "notify::connection-state", +[](GstElement* webrtc, GParamSpec*, gpointer data) {
        guarded(kArea, [&] {
          GstWebRTCPeerConnectionState raw{};
          g_object_get(webrtc, "connection-state", &raw, nullptr);
          const PcState state = from_gst(raw);
          impl::post(*static_cast<impl::Target*>(data), [state](impl& self) {
            if (self.state == state) return;
            self.state = state;
            if (self.callbacks.on_state) self.callbacks.on_state(state);
          });
        });
      });
  // Media the remote side sends (other participants' tracks) is not shown: it goes to a sink
  // that discards it, so that webrtcbin's pads are always linked.
  m->connect(
      m->webrtc, "pad-added", +[](GstElement*, GstPad* pad, gpointer data) {
        guarded(kArea, [&] {
          if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
          const auto& target = *static_cast<impl::Target*>(data);
          GstElement* sink = gst_element_factory_make("fakesink", nullptr);
          if (!sink) return;
          g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
          gst_bin_add(GST_BIN(target.pipeline), sink);
          gst_element_sync_state_with_parent(sink);
          GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
          gst_pad_link(pad, sink_pad);
          gst_object_unref(sink_pad);
        });
      });

  GstBus* bus = gst_element_get_bus(m->pipeline.get());
  GSource* watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  // A bus watch calls a GstBusFunc through the GSourceFunc slot.
  GstBusFunc on_message = [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
    return guarded(
        kArea,
        [&]() -> gboolean {
          impl& self = *static_cast<impl*>(data);
          if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            gst_message_parse_error(message, &raw, nullptr);
            glib::GErrorPtr error(raw);
            // webrtcbin's own elements (ICE, DTLS, SCTP) fail when the other side closed the
            // connection; the rest of the pipeline is ours.
            const bool transport =
                gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(self.webrtc));
            auto& report = transport ? self.callbacks.on_transport_error : self.callbacks.on_error;
            if (report) report(error_text(error.get()));
          }
          return G_SOURCE_CONTINUE;
        },
        G_SOURCE_CONTINUE);
  };
  g_source_set_callback(watch,
                        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_message)),
                        m.get(), nullptr);
  g_source_attach(watch, m->dispatcher->context());
  m->bus_watch = LoopSource(watch);

  if (gst_element_set_state(m->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return unexpected("the WebRTC pipeline does not start");
  }
  return std::make_unique<PeerConnection>(std::move(m));
}

PeerConnection::~PeerConnection() {
  // First, because the watch's callback uses the impl without the weak check that posted work has.
  m_impl->bus_watch.reset();
  // Stopping first ends the streaming threads, so no handler runs while they are disconnected.
  gst_element_set_state(m_impl->pipeline.get(), GST_STATE_NULL);
  for (gulong id : m_impl->handlers) g_signal_handler_disconnect(m_impl->webrtc, id);
  // Drops just our own references; the pads themselves go with webrtcbin.
  for (auto& sender : m_impl->senders) gst_object_unref(sender.sink_pad);
  m_impl->senders.clear();
}

PcState PeerConnection::state() const { return m_impl->state; }

// Returns the track id that will appear in the SDP. The new track takes effect with the next
// offer, and a failed step gives the requested pad back.
Expected<std::string> PeerConnection::add_video_sender(GstElement* branch, GstCaps* codec,
                                                       const std::string& stream_id) {
  impl& m = *m_impl;
  // Requesting the pad is what makes webrtcbin create or pick the transceiver read below.
  GstPad* sink = gst_element_request_pad_simple(m.webrtc, "sink_%u");
  if (!sink) return unexpected("the WebRTC connection takes no further track");
  g_object_set(sink, "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (!transceiver) {
    // Releasing removes the pad from webrtcbin, while the unref drops the reference that the
    // request returned; both are needed.
    gst_element_release_request_pad(m.webrtc, sink);
    gst_object_unref(sink);
    return unexpected("the WebRTC connection made no transceiver for the track");
  }
  // Sending only, limited to the given codec caps, with retransmission of packets the receiver
  // reports as lost.
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", codec, "do-nack", TRUE, nullptr);
  // webrtcbin writes the transceiver's name as the track id of the stream's msid.
  std::string track_id = GST_OBJECT_NAME(transceiver);
  // The id above is already a copy, so the transceiver that holds the name can be let go.
  gst_object_unref(transceiver);

  // Comes before linking, because GStreamer refuses to link pads of elements that do not share a
  // parent bin.
  gst_bin_add(GST_BIN(m.pipeline.get()), branch);
  GstPad* src = gst_element_get_static_pad(branch, "src");
  const GstPadLinkReturn linked = gst_pad_link(src, sink);
  gst_object_unref(src);
  if (linked != GST_PAD_LINK_OK) {
    // This drops the bin's reference, so the branch survives only if the caller holds one of its
    // own.
    gst_bin_remove(GST_BIN(m.pipeline.get()), branch);
    gst_element_release_request_pad(m.webrtc, sink);
    gst_object_unref(sink);
    return unexpected("the video track cannot be linked to the WebRTC connection");
  }
  // Started after linking, since data pushed into an unlinked pad would stop the branch with an
  // error.
  gst_element_sync_state_with_parent(branch);
  m.senders.push_back({branch, sink});
  return track_id;
}

void PeerConnection::remove_video_sender(GstElement* branch) {
  impl& m = *m_impl;
  auto it = std::find_if(m.senders.begin(), m.senders.end(),
                         [&](const impl::Sender& s) { return s.branch == branch; });
  // An unknown or already removed branch is ignored, so removing twice is harmless.
  if (it == m.senders.end()) return;
  // Stops the branch's streaming before its pad is taken away; an element must also be in the NULL
  // state before its last reference goes.
  gst_element_set_state(branch, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(m.pipeline.get()), branch);
  gst_element_release_request_pad(m.webrtc, it->sink_pad);
  gst_object_unref(it->sink_pad);
  m.senders.erase(it);
}

void PeerConnection::create_offer(std::function<void(Expected<std::string>)> done,
                                  bool ice_restart) {
  if (ice_restart) m_impl->restart_ice();
  m_impl->create_local("create-offer", "offer", GST_WEBRTC_SDP_TYPE_OFFER, std::move(done),
                       ice_restart);
}

void PeerConnection::answer_offer(const std::string& offer_sdp,
                                  std::function<void(Expected<std::string>)> done) {
  // New credentials in a later offer restart ICE; the answer then brings new ones too.
  const bool restart = m_impl->remote_set && ice_ufrag(offer_sdp) != m_impl->remote_ufrag;
  if (restart) m_impl->restart_ice();
  m_impl->set_remote(
      GST_WEBRTC_SDP_TYPE_OFFER, offer_sdp,
      [done](const std::string& error) { done(unexpected(error)); },
      [done, restart](impl& self) {
        self.create_local("create-answer", "answer", GST_WEBRTC_SDP_TYPE_ANSWER, done, restart);
      });
}

void PeerConnection::accept_answer(const std::string& answer_sdp,
                                   std::function<void(Expected<void>)> done) {
  m_impl->set_remote(
      GST_WEBRTC_SDP_TYPE_ANSWER, answer_sdp,
      [done](const std::string& error) { done(unexpected(error)); }, [done](impl&) { done({}); });
}

void PeerConnection::add_remote_candidate(const RemoteCandidate& candidate) {
  if (!m_impl->remote_set || !m_impl->of_current_generation(candidate)) {
    // Bounded: candidates of a generation that never comes are dropped in the end.
    auto& pending = m_impl->pending_candidates;
    if (pending.size() >= kMaxPendingCandidates) pending.erase(pending.begin());
    pending.push_back(candidate);
    return;
  }
  m_impl->add_candidate(candidate);
}

}  // namespace kelmo::platform::livekit
