#pragma once
// The command registry: routes a page invocation that the command authority admitted to its
// handler by exact, case-sensitive name. A command runs either inside the registry's call or as a
// task on the asynchronous runtime; either way exactly one answer reaches the invocation's
// responder. Arguments are read in order, and the first that cannot be read is answered with
// "invalid args `{key}` for command `{command}`: {description}".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelmo::platform::ipc {

// A JSON value, or an error text that the page receives as a JSON string.
using Answer = kelmo::Expected<kelmo::platform::json::Value, std::string>;

// Takes one answer. It may be called on any thread: the bridge's for a command that runs in the
// call, a worker of the runtime for a task.
using Responder = std::function<void(Answer)>;

struct Invocation {
  std::string command;
  kelmo::platform::json::Value args;  // the argument object; anything else counts as no arguments
  std::string webview_label;          // of the calling webview
  Responder respond;
};

// The page's arguments of one call, read with the bridge's texts. Immutable; any thread.
class CommandArgs {
 public:
  CommandArgs(std::string command, kelmo::platform::json::Value args)
      : command_(std::move(command)), args_(std::move(args)) {}

  // The argument `key` read as T. A key missing from the argument object is described as
  // "command {command} missing required key {key}"; a key given twice as "duplicate field `{key}`".
  template <class T>
  kelmo::Expected<T> get(std::string_view key) const {
    auto value = find(key);
    if (!value) return kelmo::unexpected(value.error());
    auto read = kelmo::platform::json::read<T>(**value);
    if (!read) return kelmo::unexpected(invalid_args(key, read.error()));
    return std::move(*read);
  }

  const std::string& command() const { return command_; }
  const kelmo::platform::json::Value& json() const { return args_; }

 private:
  kelmo::Expected<const kelmo::platform::json::Value*> find(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view description) const;

  std::string command_;
  kelmo::platform::json::Value args_;
};

enum class Runs { in_call, task };

// Reads its arguments from `args` and returns the answer.
using CallHandler =
    std::function<Answer(const kelmo::platform::app::AppHandle& app, const CommandArgs& args)>;
// The same as a coroutine on the runtime, for a task that awaits blocking work or timers.
using TaskHandler = std::function<kelmo::platform::runtime::Task<Answer>(
    kelmo::platform::runtime::Runtime& runtime, kelmo::platform::app::AppHandle app,
    CommandArgs args)>;

class CommandRegistry {
 public:
  // Tasks run on `runtime`, which must outlive the registry's tasks.
  explicit CommandRegistry(kelmo::platform::runtime::Runtime& runtime);
  ~CommandRegistry();
  CommandRegistry(CommandRegistry&&) noexcept;
  CommandRegistry& operator=(CommandRegistry&&) = delete;

  // Set-up only (not while invocations may arrive). `runs` says whether the handler runs inside
  // invoke_handler or as a task, on a worker.
  void add(std::string name, Runs runs, CallHandler handler);
  // A task whose handler is a coroutine.
  void add_task(std::string name, TaskHandler handler);

  // Any thread.
  bool contains(std::string_view name) const;

  // Any thread, any number at once. Whether the name is one the registry handles; if it is, the
  // invocation is taken over (left moved-from) and exactly one answer reaches its responder, now or
  // later. If it is not, the invocation is left untouched and the bridge answers not_found_text.
  bool invoke_handler(const kelmo::platform::app::AppHandle& app, Invocation& invocation) const;

  struct Command;

 private:
  kelmo::platform::runtime::Runtime* runtime_;
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> commands_;
};

// "Command {} not found"
std::string not_found_text(std::string_view command);

}  // namespace kelmo::platform::ipc
