#include "lib/bridge.hpp"

#include <string_view>

#include "lib/authority.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/shell.hpp"
#include "platform/json/value.hpp"
#include "platform/opener/opener.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"
#include "platform/webview/webview.hpp"

namespace kelmo_lib {

namespace webview = kelmo::platform::webview;
namespace json = kelmo::platform::json;
using kelmo::platform::app::AppHandle;
using kelmo::platform::ipc::Answer;
using kelmo::platform::ipc::CommandRegistry;
using kelmo::platform::ipc::Invocation;

namespace {

const CommandRegistry& registry() {
  static const CommandRegistry r = [] {
    auto reg = make_command_registry(kelmo::platform::runtime::shared());
    add_open_url_command(reg, [](const std::string& url) { return kelmo::platform::opener::open_url(url); });
    return reg;
  }();
  return r;
}

std::string local_origin() { return std::string(webview::kAppScheme) + "://" + webview::kAppHost; }

}  // namespace

CallerOrigin caller_origin(std::string_view origin_header, std::string_view document_url) {
  // The Origin header is set by the engine and cannot be chosen by the page. The document's own
  // URL, which the page-side script adds, can only narrow that: a blob:, data: or about: document,
  // or one whose URL does not belong to that origin, is refused. So is a call without it: the
  // page-side script always sends it, so its absence means a hand-made request.
  if (origin_header.empty() || origin_header == "null" || document_url.empty())
    return CallerOrigin::remote("null");
  auto parsed = kelmo::platform::url::Url::parse(document_url);
  if (origin_header == local_origin()) {
    bool local_doc = parsed && parsed->scheme() == webview::kAppScheme && parsed->host() == webview::kAppHost;
    return local_doc ? CallerOrigin::local() : CallerOrigin::remote("null");
  }
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->origin() != origin_header)
    return CallerOrigin::remote("null");
  return CallerOrigin::remote(parsed->href());
}

std::optional<std::string> admit_page_call(const Context& context, const webview::IpcCall& call) {
  // Our only webview is the window's own, so its window label is the webview's.
  auto admitted = check_invocation(*context.authority, registry(), call.webview_label,
                                   caller_origin(call.origin, call.document_url), call.command,
                                   call.webview_label);
  if (admitted) return std::nullopt;
  return json::write_compact(json::Value(admitted.error()));
}

void handle_page_call(const AppHandle& app, const Context& context, webview::IpcCall call, std::string body,
                      std::shared_ptr<webview::IpcResponder> responder) {
  Invocation invocation;
  invocation.command = std::move(call.command);
  if (auto args = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body)))
    invocation.args = std::move(*args);
  body = {};
  invocation.webview_label = call.webview_label;
  invocation.respond = [responder](Answer answer) {
    if (answer)
      responder->answer(true, json::write_compact(*answer));
    else
      responder->answer(false, json::write_compact(json::Value(answer.error())));
  };
  CallerOrigin origin = caller_origin(call.origin, call.document_url);
  route_invocation(*context.authority, registry(), app, call.webview_label, origin, std::move(invocation));
}

}  // namespace kelmo_lib
