#pragma once
// LiveKit signalling over a WebSocket (libsoup 3): SignalRequest out, SignalResponse in, both as
// binary protobuf frames. Lives on the client loop's thread; every callback runs there.

#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <string>

#include "livekit_rtc.pb.h"
#include "platform/livekit/signal_url.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::livekit {

class SignalClient {
 public:
  struct Callbacks {
    std::function<void(const ::livekit::SignalResponse&)> on_response;
    // The connection went away without close() being asked for; reason is readable.
    std::function<void(std::string reason)> on_lost;
  };

  // Loop thread (libsoup binds the session to the thread-default context).
  static Expected<std::unique_ptr<SignalClient>> create(Callbacks callbacks,
                                                        const std::string& tls_ca_file);
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Opens the WebSocket. A refused upgrade is explained by the server's validate endpoint, as
  // LiveKit's clients do. done runs once, with a readable error on failure.
  void open(const SignalUrls& urls, std::function<void(Expected<void>)> done);

  // False when the connection is not open.
  bool send(const ::livekit::SignalRequest& request);

  // Closes with a normal closure; done runs once the close handshake ended (or at once when
  // nothing is open). on_lost is not called afterwards.
  void close(std::function<void()> done);

  bool is_open() const;

  struct impl;
  explicit SignalClient(std::unique_ptr<impl> m);

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::livekit
