/*
 * Lets tests call commands without a window: make_app supplies the handle, invocation packs a
 * call, and Answers collects replies that may arrive on other threads, guarded by one mutex.
 */
#include "support/bridge_app.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace kelmo::testing {

kelmo::platform::app::AppHandle make_app() {
  // No window: the commands under test reach no page.
  auto backend = std::make_shared<kelmo::testing::FakeBackend>();
  backend->set_main_open(false);
  backend->states().manage(std::make_shared<kelmo_lib::games::Shared>());
  return kelmo::platform::app::AppHandle(backend);
}

kelmo::platform::ipc::Responder Answers::responder() {
  // The responder holds a bare pointer to this Answers, which therefore has to outlive each
  // responder it gave out.
  return [this](kelmo::platform::ipc::Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    cv_.notify_all();
  };
}

bool Answers::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so answers that came earlier count and spurious
  // wake-ups do not.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= count; });
}

std::vector<kelmo::platform::ipc::Answer> Answers::taken() {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::size_t Answers::count() {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

std::string text(const kelmo::platform::ipc::Answer& answer) {
  return answer ? kelmo::platform::json::write_compact(*answer) : "error: " + answer.error();
}

kelmo::platform::ipc::Invocation invocation(std::string command, const std::string& args_json,
                                            kelmo::platform::ipc::Responder respond,
                                            std::string webview) {
  auto args = kelmo::platform::json::parse(args_json);
  // EXPECT is used because ASSERT cannot return from a function with a result; after bad JSON the
  // call goes on with a default value.
  EXPECT_TRUE(args) << args_json;
  return kelmo::platform::ipc::Invocation{std::move(command),
                                          args ? *args : kelmo::platform::json::Value(),
                                          std::move(webview), std::move(respond)};
}

}  // namespace kelmo::testing
