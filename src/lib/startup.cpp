/*
 * Assembles the application and hands control to its event loop. run_application registers the
 * plug-ins and managed state, builds the context, installs the setup and window-event handlers,
 * then builds and runs. Setup itself runs later, inside the loop: it gives the webview layer its
 * callbacks and then calls setup_app, which creates the window. State must be registered before
 * that, because asking the registry for an absent type is fatal.
 */
#include "lib/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "games/subsystem.hpp"
#include "kelmo/build_config.hpp"
#include "lib/bridge.hpp"
#include "lib/context.hpp"
#include "lib/shell.hpp"
#include "platform/app/app.hpp"
#include "platform/fatal.hpp"
#include "platform/ipc/page_scripts.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/webview/webview.hpp"
#include "platform/window_state/window_state.hpp"
#include "screen/subsystem.hpp"
#include "updates/subsystem.hpp"

namespace kelmo_lib {

namespace app = kelmo::platform::app;
namespace webview = kelmo::platform::webview;

namespace {

// Only HandedOver ends this start: Builder::build sees ExitNow and exits with status 0. Any other
// outcome lets the program go on. The instance is a member, so it lives as long as the plug-in
// does, and a later start reaches the callback, which raises the window.
class SingleInstancePlugin final : public app::Plugin {
 public:
  explicit SingleInstancePlugin(std::string identifier) : identifier_(std::move(identifier)) {}
  kelmo::Expected<Start, std::string> on_build(const app::AppHandle& handle) override {
    auto outcome = instance_.acquire(identifier_, [handle](kelmo::platform::single_instance::Invocation inv) {
      on_second_instance(handle, inv.args, inv.cwd);
    });
    return outcome == kelmo::platform::single_instance::Outcome::HandedOver ? Start::ExitNow : Start::Continue;
  }

 private:
  std::string identifier_;
  kelmo::platform::single_instance::SingleInstance instance_;
};

// Hands each window to the manager as it is created and saves them together once, after the main
// loop has ended and before the process does.
class WindowStatePlugin final : public app::Plugin {
 public:
  explicit WindowStatePlugin(std::string identifier) : manager_({.identifier = std::move(identifier)}) {}
  void on_window_created(const std::string& label, void* gtk_window) override { manager_.track(label, gtk_window); }
  void on_exit() override {
    // The process ends next: all that is left to do with a failure is to say so.
    if (auto saved = manager_.save_all(); !saved)
      std::fprintf(stderr, "[kelmo] window state: %s\n", saved.error().c_str());
  }

 private:
  kelmo::platform::window_state::WindowStateManager manager_;
};

// Builds the context on a thread of its own with an 8 MiB stack, and waits for it.
Context build_context_on_thread() {
  // Lives on the caller's stack and is filled by the other thread, which works because the join
  // below comes before this function returns. The optional stays empty until the context is built.
  struct Job {
    std::optional<Context> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result.emplace(generate_context(embedded_assets()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Must stop here on failure: there would be no thread to join and no result to move out.
  if (rc != 0) kelmo::platform::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

void run_application() {
  app::Builder builder;
  // Facilities in order: single instance, opener (page scripts below), window state, updater.
  builder.plugin(std::make_unique<SingleInstancePlugin>(std::string(build_config::kIdentifier)));
  builder.plugin(std::make_unique<WindowStatePlugin>(std::string(build_config::kIdentifier)));

  screen::manage_state(builder);
  updates::manage_state(builder);
  games::manage_state(builder);
  builder.manage(std::make_shared<TrayItems>());

  // Shared because the setup step and the asset, admission and call handlers each copy the pointer
  // and use it after this point.
  auto context = std::make_shared<Context>(build_context_on_thread());

  builder.setup([context](const app::AppHandle& handle) -> kelmo::Expected<void> {
    webview::ContextSettings settings;
    settings.identifier = context->config.identifier;
    settings.asset = [context](const std::string& key) { return context->assets.get(key); };
    settings.admit = [context](const webview::IpcCall& call) { return admit_page_call(*context, call); };
    settings.max_body = kMaxArgumentsBytes;
    settings.on_ipc = [handle, context](webview::IpcCall call, std::string body,
                                        std::shared_ptr<webview::IpcResponder> responder) {
      handle_page_call(handle, *context, std::move(call), std::move(body), std::move(responder));
    };
    settings.all_frames_scripts = {kelmo::platform::ipc::invoke_script(), kelmo::platform::ipc::link_click_script()};
    Image icon = context->default_window_icon;
    settings.icon_width = static_cast<int>(icon.width);
    settings.icon_height = static_cast<int>(icon.height);
    settings.icon_rgba = icon.rgba.data();
    // Comes before setup_app so that the settings are in place when the window is built.
    webview::init_context(std::move(settings));
    return setup_app(handle);
  });
  builder.on_window_event(handle_close_requested);

  auto built = builder.build({context->config.identifier, context->config.main_binary_name});
  if (!built) kelmo::platform::fatal("error while running Kelmo: " + built.error());
  built->run();
}

}  // namespace kelmo_lib
