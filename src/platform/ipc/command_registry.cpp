#include "platform/ipc/command_registry.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace kelmo::platform::ipc {

using kelmo::platform::app::AppHandle;
using kelmo::platform::json::Value;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

struct CommandRegistry::Command {
  std::string name;
  Runs runs;
  CallHandler call;  // in the call, or a task that runs a plain function
  TaskHandler task;  // a coroutine task
};

namespace {

// Hands the responder exactly one answer: the first given, or, if the owner goes away without
// answering (a task dropped because the runtime stopped), a cancellation text.
class Reply {
 public:
  Reply(std::string command, Responder responder)
      : command_(std::move(command)), responder_(std::move(responder)) {}
  Reply(Reply&& other) noexcept
      : command_(std::move(other.command_)),
        responder_(std::exchange(other.responder_, std::nullopt)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (responder_) answer(kelmo::unexpected("Command " + command_ + " was cancelled"));
  }

  void answer(Answer a) {
    if (!responder_) return;
    auto responder = std::move(*responder_);
    responder_.reset();
    try {
      responder(std::move(a));
    } catch (...) {
      // A responder is the bridge's; nothing it throws may reach a worker or a C callback.
    }
  }

 private:
  std::string command_;
  std::optional<Responder> responder_;
};

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Answer call_guarded(const CallHandler& handler, const AppHandle& app, const CommandArgs& args) {
  try {
    return handler(app, args);
  } catch (...) {
    return kelmo::unexpected(exception_text());
  }
}

Task<void> run_task(std::shared_ptr<const CommandRegistry::Command> command, Runtime& runtime,
                    AppHandle app, CommandArgs args, Reply reply) {
  std::optional<Answer> answer;
  if (command->task) {
    try {
      answer.emplace(co_await command->task(runtime, app, args));
    } catch (...) {
      answer.emplace(kelmo::unexpected(exception_text()));
    }
  } else {
    answer.emplace(call_guarded(command->call, app, args));
  }
  reply.answer(std::move(*answer));
}

}  // namespace

kelmo::Expected<const Value*> CommandArgs::find(std::string_view key) const {
  const Value* found = nullptr;
  if (args_.is_object()) {
    for (const auto& [name, value] : args_.get_ref<const Value::object_t&>()) {
      if (name != key) continue;
      if (found)
        return kelmo::unexpected(invalid_args(key, kelmo::platform::json::duplicate_field(key)));
      found = &value;
    }
  }
  if (!found) {
    return kelmo::unexpected(
        invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  return found;
}

std::string CommandArgs::invalid_args(std::string_view key, std::string_view description) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(description);
}

CommandRegistry::CommandRegistry(Runtime& runtime) : runtime_(&runtime) {}
CommandRegistry::~CommandRegistry() = default;
CommandRegistry::CommandRegistry(CommandRegistry&&) noexcept = default;

void CommandRegistry::add(std::string name, Runs runs, CallHandler handler) {
  auto command = std::make_shared<Command>(Command{name, runs, std::move(handler), {}});
  commands_.insert_or_assign(std::move(name), std::move(command));
}

void CommandRegistry::add_task(std::string name, TaskHandler handler) {
  auto command = std::make_shared<Command>(Command{name, Runs::task, {}, std::move(handler)});
  commands_.insert_or_assign(std::move(name), std::move(command));
}

bool CommandRegistry::contains(std::string_view name) const {
  return commands_.find(name) != commands_.end();
}

bool CommandRegistry::invoke_handler(const AppHandle& app, Invocation& invocation) const {
  auto found = commands_.find(invocation.command);
  if (found == commands_.end()) return false;
  const auto& command = found->second;
  Reply reply(invocation.command, std::move(invocation.respond));
  CommandArgs args(std::move(invocation.command), std::move(invocation.args));
  if (command->runs == Runs::in_call) {
    reply.answer(call_guarded(command->call, app, args));
  } else {
    runtime_->spawn(run_task(command, *runtime_, app, std::move(args), std::move(reply)));
  }
  return true;
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace kelmo::platform::ipc
