#include "lib/commands.hpp"

#include <utility>

#include "games/subsystem.hpp"
#include "screen/subsystem.hpp"
#include "platform/url/url.hpp"
#include "updates/subsystem.hpp"

namespace kelmo_lib {

using kelmo::platform::app::AppHandle;
using kelmo::platform::ipc::Answer;
using kelmo::platform::ipc::CommandArgs;
using kelmo::platform::ipc::CommandRegistry;
using kelmo::platform::ipc::Invocation;
using kelmo::platform::ipc::Runs;
using kelmo::platform::json::Value;
using kelmo::platform::runtime::Runtime;

namespace {

bool openable_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

CommandRegistry make_command_registry(Runtime& runtime) {
  CommandRegistry registry(runtime);
  games::add_commands(registry);
  screen::add_commands(registry);
  updates::add_commands(registry);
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

kelmo::Expected<void> check_invocation(const CommandAuthority& authority, const CommandRegistry& registry,
                                       std::string_view window_label, const CallerOrigin& origin,
                                       std::string_view command, std::string_view webview_label) {
  if (auto admitted = authority.check(command, window_label, webview_label, origin); !admitted) return admitted;
  if (!registry.contains(command)) return kelmo::unexpected(kelmo::platform::ipc::not_found_text(command));
  return {};
}

void route_invocation(const CommandAuthority& authority, const CommandRegistry& registry,
                      const AppHandle& app, std::string_view window_label, const CallerOrigin& origin,
                      Invocation invocation) {
  auto admitted = check_invocation(authority, registry, window_label, origin, invocation.command,
                                   invocation.webview_label);
  if (!admitted) {
    invocation.respond(kelmo::unexpected(admitted.error()));
    return;
  }
  if (!registry.invoke_handler(app, invocation)) {
    invocation.respond(kelmo::unexpected(kelmo::platform::ipc::not_found_text(invocation.command)));
  }
}

}  // namespace kelmo_lib
