#pragma once
// An application handle over a backend without windows, with the managed state the commands use,
// and a responder that records its answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "games/shared.hpp"
#include "platform/app/app_handle.hpp"
#include "platform/ipc/command_registry.hpp"

namespace kelmo::testing {

// A handle whose backend manages a fresh kelmo_lib::games::Shared.
kelmo::platform::app::AppHandle make_app();

// Collects the answers given to the responders it hands out.
class Answers {
 public:
  kelmo::platform::ipc::Responder responder();
  // Waits (up to a hang limit) until `count` answers arrived; false on timeout.
  bool wait_for(std::size_t count);
  std::vector<kelmo::platform::ipc::Answer> taken();
  std::size_t count();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<kelmo::platform::ipc::Answer> answers_;
};

// The one answer's text form: the JSON text of a value, "error: <text>" for an error.
std::string text(const kelmo::platform::ipc::Answer& answer);

kelmo::platform::ipc::Invocation invocation(std::string command, const std::string& args_json,
                                            kelmo::platform::ipc::Responder respond,
                                            std::string webview = "main");

}  // namespace kelmo::testing
