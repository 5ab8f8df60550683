/*
 * Looks for a newer release, downloads it and keeps the bytes with its description as the pending
 * update. A background loop and the tray both go through check_and_download, where an atomic flag
 * admits one check at a time. Building the updater, checking and downloading run on the blocking
 * pool, while the coroutine reports progress to the page between them. Outside an AppImage neither
 * the loop nor the tray check does anything.
 */
#include "updates/check.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/ipc/page_events.hpp"
#include "platform/json/value.hpp"
#include "platform/updater/updater.hpp"
#include "updates/appimage.hpp"
#include "updates/commands.hpp"
#include "updates/pending.hpp"
#include "updates/shell.hpp"

// GCC 12 pairs Asio's coroutine-frame operator new (aligned_alloc) with the wrong delete once both
// are inlined; Asio frees the frame with free() as it should.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kelmo_lib::updates {

namespace updater = kelmo::platform::updater;
using kelmo::platform::app::AppHandle;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

// Taken with an exchange in check_and_download and cleared by InProgress.
std::atomic<bool> UPDATE_IN_PROGRESS{false};

namespace {

// Clears UPDATE_IN_PROGRESS on every way out of a check that took it, a dropped task included.
struct InProgress {
  InProgress() = default;
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  ~InProgress() { UPDATE_IN_PROGRESS.store(false); }
};

// What the blocking step of a check hands back: the updater (reused for the download) and the
// newer release, if any.
struct Found {
  std::shared_ptr<const updater::Updater> updater;
  std::optional<updater::Update> update;
};

updater::Result<Found> build_and_check(const updater::Options& options) {
  auto built = updater::Updater::build(options);
  if (!built) return kelmo::unexpected(built.error());
  // Shared so that the download's lambda can hold the same updater after this step has returned.
  auto shared = std::make_shared<const updater::Updater>(std::move(*built));
  auto checked = shared->check();
  if (!checked) return kelmo::unexpected(checked.error());
  return Found{std::move(shared), std::move(*checked)};
}

void print_check_error(const std::string& text) {
  std::string line = "[kelmo] update check: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

Task<CheckResult> check_and_download(Runtime& runtime, AppHandle app) {
  // An update already pending answers at once, without taking the flag or asking the server again.
  if (auto version = pending_version(app)) co_return std::move(version);
  if (UPDATE_IN_PROGRESS.exchange(true)) co_return kelmo::unexpected(std::string(kAlreadyChecking));
  // Must come after the exchange: constructed earlier, a refused check would clear the flag of the
  // one still running.
  InProgress in_progress;

  // Named, not temporaries of the co_await expression: GCC 12 destroys such lambda temporaries
  // twice.
  auto check = [options = config()->updater] { return build_and_check(options); };
  auto found = co_await runtime.run_blocking(std::move(check));
  if (!found) co_return kelmo::unexpected(found.error().text);
  // An empty optional is a success that means no newer release, as distinct from an error.
  if (!found->update) co_return std::optional<std::string>();
  updater::Update update = std::move(*found->update);

  emit_update_check(app, "downloading", update.version);
  // Copies the update, because its version and description are still needed once the download is
  // done.
  auto download = [updater = found->updater, update] { return updater->download(update); };
  auto bytes = co_await runtime.run_blocking(std::move(download));
  if (!bytes) co_return kelmo::unexpected(bytes.error().text);

  std::string version = update.version;
  {
    auto& pending = app.state<Pending>();
    std::lock_guard lock(pending.mutex);
    // Stored only after the whole download has succeeded, so a failure leaves the pending state as
    // it was.
    pending.update = PendingUpdate{std::move(update), std::move(*bytes)};
  }
  // Called after the block has released the mutex, and after the update is in place for whoever
  // reacts to the announcement.
  announce_update_ready(app);
  co_return std::optional<std::string>(std::move(version));
}

void emit_update_check(const AppHandle& app, std::string_view state,
                       const std::optional<std::string>& version) {
  kelmo::platform::json::Value detail = kelmo::platform::json::Value::object();
  detail["state"] = std::string(state);
  detail["version"] =
      version ? kelmo::platform::json::Value(*version) : kelmo::platform::json::Value(nullptr);
  kelmo::platform::ipc::emit_page_event(app, "kelmo-desktop-update-check",
                                        kelmo::platform::json::write_sorted(detail));
}

Task<void> background_update_loop(Runtime& runtime, AppHandle app, Sleep sleep) {
  co_await sleep(kFirstCheckDelay);
  for (;;) {
    auto result = co_await check_and_download(runtime, app);
    // A failed check is just printed; the loop goes on and tries again after the usual interval.
    if (!result) print_check_error(result.error());
    co_await sleep(kCheckInterval);
  }
}

void start_update_checks(Runtime& runtime, AppHandle app) {
  if (!is_appimage()) return;
  // The lambda is no coroutine itself: it hands app and the sleep function by value to the loop,
  // whose frame keeps them. The runtime is held by reference and must outlive the loop.
  runtime.spawn([&runtime, app = std::move(app)]() -> Task<void> {
    return background_update_loop(
        runtime, app, [&runtime](std::chrono::seconds pause) { return runtime.sleep_for(pause); });
  });
}

Task<void> tray_update_check(Runtime& runtime, AppHandle app) {
  if (!is_appimage()) co_return;
  // A copy, kept across the co_await below so that the later tooltips go through the same shell.
  const auto shell = config()->shell;
  shell.set_tray_tooltip(std::string(kTooltipChecking));
  emit_update_check(app, "checking", std::nullopt);
  auto result = co_await check_and_download(runtime, app);
  if (!result) {
    // A refusal because another check is running arrives here too, as an ordinary error.
    print_check_error(result.error());
    emit_update_check(app, "error", std::nullopt);
    shell.set_tray_tooltip(std::string(kTooltipIdle));
  } else if (!*result) {
    emit_update_check(app, "latest", std::nullopt);
    shell.set_tray_tooltip(std::string(kTooltipUpToDate));
  }
  // A version: check_and_download has announced it.
}

}  // namespace kelmo_lib::updates
