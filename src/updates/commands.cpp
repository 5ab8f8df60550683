/*
 * Reads, announces and installs the update held in Pending. Each access takes the mutex just long
 * enough to copy the version or move the whole update out, so page, tray and disk work runs
 * unlocked. A check goes through check_and_download, update_status announces again what it finds,
 * and update_install empties the slot before it builds an updater from the current config. On
 * success the order is install, spawn, quitting flag, exit request.
 */
#include "updates/commands.hpp"

#include <mutex>
#include <utility>

#include "platform/ipc/page_events.hpp"
#include "platform/updater/updater.hpp"
#include "updates/appimage.hpp"
#include "updates/check.hpp"
#include "updates/pending.hpp"
#include "updates/relaunch.hpp"
#include "updates/shell.hpp"

namespace kelmo_lib::updates {

namespace json = kelmo::platform::json;
using kelmo::platform::app::AppHandle;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

namespace {

// Leaves the version key out when there is none, so "latest" and "unsupported" carry the state
// alone.
json::Value state_answer(std::string_view state,
                         const std::optional<std::string>& version = std::nullopt) {
  json::Value answer = json::Value::object();
  answer["state"] = std::string(state);
  if (version) answer["version"] = *version;
  return json::sorted(answer);
}

}  // namespace

std::optional<std::string> pending_version(const AppHandle& app) {
  auto& pending = app.state<Pending>();
  std::lock_guard lock(pending.mutex);
  if (!pending.update) return std::nullopt;
  return pending.update->update.version;
}

// The && guard skips the assignment where the page has no __KELMO_DESKTOP__ object; the event is
// dispatched either way. The version passes through the JSON writer, so a quote in it stays inside
// the string literal.
std::string announcement_script(std::string_view version) {
  json::Value detail = json::Value::object();
  detail["version"] = std::string(version);
  const std::string text = json::write_sorted(detail);
  return "window.__KELMO_DESKTOP__ && (window.__KELMO_DESKTOP__.update = " + text +
         "); window.dispatchEvent(new CustomEvent('kelmo-desktop-update', { detail: " + text +
         " }))";
}

void announce_update_ready(const AppHandle& app) {
  auto version = pending_version(app);
  if (!version) return;
  if (auto window = app.get_webview_window(kelmo::platform::ipc::kMainWindow)) {
    window->eval(announcement_script(*version));
  }
  const auto settings = config();
  settings->shell.set_tray_tooltip("Kelmo — update " + *version + " ready");
  settings->shell.set_tray_update_ready(app, *version);
}

Task<kelmo::Expected<json::Value>> update_check(Runtime& runtime, AppHandle app) {
  if (!is_appimage()) co_return state_answer("unsupported");
  auto result = co_await check_and_download(runtime, app);
  if (!result) co_return kelmo::unexpected(result.error());
  // Two layers: the test above catches a failed check, this one a check that found nothing newer.
  if (!*result) co_return state_answer("latest");
  co_return state_answer("ready", *result);
}

std::optional<std::string> update_status(const AppHandle& app) {
  auto version = pending_version(app);
  // A page loaded after the first announcement missed the event; asking for the status sends it
  // again.
  if (version) announce_update_ready(app);
  return version;
}

kelmo::Expected<void> update_install(const AppHandle& app) {
  // Taken out under the lock: of two installs at once, the second finds nothing.
  std::optional<PendingUpdate> taken;
  {
    auto& pending = app.state<Pending>();
    std::lock_guard lock(pending.mutex);
    taken = std::exchange(pending.update, std::nullopt);
  }
  if (!taken) return kelmo::unexpected(std::string(kNoUpdateReady));

  const auto settings = config();
  auto updater = kelmo::platform::updater::Updater::build(settings->updater);
  if (!updater) return kelmo::unexpected(updater.error().text);
  auto installed = updater->install(taken->update, taken->bytes);
  if (!installed) return kelmo::unexpected(installed.error().text);
  taken.reset();

  // A relaunch that cannot start is ignored: the new package is in place either way.
  (void)spawn_detached(relaunch_target(), {std::string(kAfterUpdateArgument)});
  // Set before the exit request, so that whatever handles the exit already finds the flag.
  settings->shell.set_quitting();
  app.exit(0);
  return {};
}

}  // namespace kelmo_lib::updates
