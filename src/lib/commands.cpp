/*
 * Holds the page commands and runs them once the authority has admitted the call. route_invocation
 * asks the authority, then passes the invocation to invoke_handler, which finds the command by
 * name and runs it at once or spawns run_task on the runtime. Both ways wrap the responder in a
 * Reply, so that a result, a thrown exception or a dropped task ends in one answer. Handlers read
 * their arguments through CommandArgs, whose error texts go back to the page unchanged. Commands
 * must be added before calls arrive, because the map is read without a lock.
 */
#include "lib/commands.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "games/commands.hpp"
#include "games/shared.hpp"
#include "platform/url/url.hpp"

namespace kelmo_lib {

using kelmo::platform::app::AppHandle;
using kelmo::platform::json::Value;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

// Exactly one of the two handlers is set: add fills `call`, add_task fills `task`. run_task tells
// them apart by testing `task`.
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
  // A moved-from optional still holds a value, so std::exchange empties the source explicitly.
  // Otherwise the destructor of the moved-from Reply would try to send a cancellation as well.
  Reply(Reply&& other) noexcept
      : command_(std::move(other.command_)), responder_(std::exchange(other.responder_, std::nullopt)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (responder_) answer(kelmo::unexpected("Command " + command_ + " was cancelled"));
  }

  // The responder is taken out before it is called, so a second answer, or the destructor after a
  // responder that threw, finds nothing left to call.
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

// Must be called from inside a catch block: the bare `throw` rethrows the current exception to
// find its type, and with none active it would terminate the program.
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

// Parameters other than the runtime are taken by value so that they live in the coroutine's frame
// after invoke_handler has returned. The shared pointer keeps the command alive while its handler
// runs, and a frame destroyed early destroys `reply`, which then sends the cancellation.
Task<void> run_task(std::shared_ptr<const CommandRegistry::Command> command, Runtime& runtime, AppHandle app,
                    CommandArgs args, Reply reply) {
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

bool openable_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

// Goes through the whole object instead of stopping at the first hit, since a second field of the
// same name must be reported. Arguments that are not an object give the missing-key error. The
// returned pointer refers into args_ and is valid only as long as this object.
kelmo::Expected<const Value*> CommandArgs::find(std::string_view key) const {
  const Value* found = nullptr;
  if (args_.is_object()) {
    for (const auto& [name, value] : args_.get_ref<const Value::object_t&>()) {
      if (name != key) continue;
      if (found) return kelmo::unexpected(invalid_args(key, kelmo::platform::json::duplicate_field(key)));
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

// The name is copied into the command and then moved into the map key. Adding a name again
// replaces the earlier command.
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
  // Nothing has been moved out of the invocation yet, so the caller can still use its responder
  // and name.
  if (found == commands_.end()) return false;
  const auto& command = found->second;
  // The reply copies the name, so it has to be built before the next line moves the name away.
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

CommandRegistry make_command_registry(Runtime& runtime) {
  CommandRegistry registry(runtime);
  registry.add("detect_icon", Runs::task, [](const AppHandle& app, const CommandArgs& args) -> Answer {
    auto& state = app.state<games::Shared>();
    auto key = args.get<std::string>("key");
    if (!key) return kelmo::unexpected(key.error());
    return games::detect_icon(state, *key);
  });
  // Runs inside the call, so the list is handed over before invoke_handler returns; detect_icon
  // runs as a task instead.
  registry.add("detect_set_list", Runs::in_call, [](const AppHandle& app, const CommandArgs& args) -> Answer {
    auto& state = app.state<games::Shared>();
    auto items = args.get<std::vector<games::Entry>>("items");
    if (!items) return kelmo::unexpected(items.error());
    return games::detect_set_list(state, std::move(*items));
  });
  return registry;
}

void add_open_url_command(CommandRegistry& registry,
                          std::function<kelmo::Expected<void>(const std::string&)> open) {
  registry.add(std::string(kOpenUrlCommand), Runs::task,
               [open = std::move(open)](const AppHandle&, const CommandArgs& args) -> Answer {
                 auto text = args.get<std::string>("url");
                 if (!text) return kelmo::unexpected(text.error());
                 auto url = kelmo::platform::url::Url::parse(*text);
                 // The scheme is tested on the parsed URL, so text that does not parse is refused
                 // along with schemes such as "file".
                 if (!url || !openable_scheme(url->scheme())) {
                   return kelmo::unexpected("Not allowed to open URL " + *text);
                 }
                 // What was checked is what is opened: the parsed form, not the page's text.
                 auto opened = open(url->href());
                 if (!opened) return kelmo::unexpected(opened.error());
                 return Value(nullptr);
               });
}

void route_invocation(const CommandAuthority& authority, const CommandRegistry& registry,
                      const AppHandle& app, std::string_view window_label, const CallerOrigin& origin,
                      Invocation invocation) {
  // The check comes before the registry lookup, so a page asking for an unadmitted name gets the
  // refusal text whether or not such a command exists.
  auto admitted = authority.check(invocation.command, window_label, invocation.webview_label, origin);
  if (!admitted) {
    invocation.respond(kelmo::unexpected(admitted.error()));
    return;
  }
  if (!registry.invoke_handler(app, invocation)) {
    invocation.respond(kelmo::unexpected(not_found_text(invocation.command)));
  }
}

}  // namespace kelmo_lib
