/*
 * Provides what the bridge tests share: an application handle over a fake backend, a recorder of
 * answers that can be used across threads, and a builder of invocations from JSON text. Responders
 * append under the mutex and wake waiters, so a test calls wait_for first and reads afterwards.
 */
#include "bridge_test_app.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace bridge_test {

kelmo::platform::app::AppHandle make_app() {
  // No window: the commands under test reach no page.
  auto backend = std::make_shared<kelmo::testing::FakeBackend>();
  backend->set_main_open(false);
  backend->states().manage(std::make_shared<kelmo_lib::games::Shared>());
  return kelmo::platform::app::AppHandle(backend);
}

kelmo_lib::Responder Answers::responder() {
  // Captures this, so the Answers object must outlive every copy of the responder.
  return [this](kelmo_lib::Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    cv_.notify_all();
  };
}

bool Answers::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so answers already in are not missed. Surplus answers
  // also satisfy it; checking for exactly one needs count().
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= count; });
}

std::vector<kelmo_lib::Answer> Answers::taken() {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::size_t Answers::count() {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

std::string text(const kelmo_lib::Answer& answer) {
  return answer ? kelmo::platform::json::write_compact(*answer) : "error: " + answer.error();
}

kelmo_lib::Invocation invocation(std::string command, const std::string& args_json,
                                 kelmo_lib::Responder respond, std::string webview) {
  auto args = kelmo::platform::json::parse(args_json);
  EXPECT_TRUE(args) << args_json;
  // Arguments that fail to parse mark the test as failed but do not stop it; a default Value takes
  // their place.
  return kelmo_lib::Invocation{std::move(command), args ? *args : kelmo::platform::json::Value(),
                               std::move(webview), std::move(respond)};
}

}  // namespace bridge_test
