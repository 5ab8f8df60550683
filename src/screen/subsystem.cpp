/*
 * Connects screen sharing to the shell: one function hands the shared state to the app builder,
 * the other registers the page's commands. Each command decodes its argument, then awaits the
 * coroutine that does the work and passes its answer on unchanged.
 */
#include "screen/subsystem.hpp"

#include <memory>

#include "screen/options.hpp"
#include "screen/share.hpp"
#include "screen/sources.hpp"
#include "screen/state.hpp"

namespace kelmo_lib::screen {

using kelmo::platform::app::AppHandle;
using kelmo::platform::ipc::Answer;
using kelmo::platform::ipc::CommandArgs;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

void manage_state(kelmo::platform::app::Builder& builder) {
  builder.manage(std::make_shared<ScreenState>());
}

void add_commands(kelmo::platform::ipc::CommandRegistry& registry) {
  registry.add_task("screen_sources",
                    [](Runtime& runtime, AppHandle, CommandArgs args) -> Task<Answer> {
                      auto thumbs = args.get<bool>("thumbs");
                      // A missing or ill-typed argument ends the command with the decoding error
                      // before any capturer is created.
                      if (!thumbs) co_return kelmo::unexpected(thumbs.error());
                      co_return co_await screen_sources(runtime, *thumbs);
                    });
  registry.add_task(
      "screen_start", [](Runtime& runtime, AppHandle app, CommandArgs args) -> Task<Answer> {
        auto opts = args.get<ShareOptions>("opts");
        if (!opts) co_return kelmo::unexpected(opts.error());
        // Built afresh for each start and moved into the task, so no two starts share an
        // environment.
        ScreenEnv env;  // the system's capturers and LiveKit
        co_return co_await screen_start(runtime, std::move(app), std::move(*opts), std::move(env));
      });
  registry.add_task("screen_stop",
                    [](Runtime& runtime, AppHandle app, CommandArgs) -> Task<Answer> {
                      co_return co_await screen_stop(runtime, std::move(app));
                    });
}

}  // namespace kelmo_lib::screen
