/*
 * Wires updates into the application: a shared Pending goes into managed state, three page
 * commands wrap the functions that use it, and start sets the config before it launches the
 * background checks. Managed state has to be there before a command runs, since the commands look
 * Pending up through the app handle.
 */
#include "updates/subsystem.hpp"

#include <memory>
#include <utility>

#include "updates/check.hpp"
#include "updates/commands.hpp"
#include "updates/pending.hpp"

namespace kelmo_lib::updates {

using kelmo::platform::app::AppHandle;
using kelmo::platform::ipc::Answer;
using kelmo::platform::ipc::CommandArgs;
using kelmo::platform::ipc::Runs;
using kelmo::platform::json::Value;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

void manage_state(kelmo::platform::app::Builder& builder) {
  builder.manage(std::make_shared<Pending>());
}

void add_commands(kelmo::platform::ipc::CommandRegistry& registry) {
  registry.add_task("update_check",
                    [](Runtime& runtime, AppHandle app, CommandArgs) -> Task<Answer> {
                      // Hands back update_check's own task, which holds its own copy of the
                      // handle.
                      return update_check(runtime, std::move(app));
                    });
  registry.add("update_status", Runs::in_call,
               [](const AppHandle& app, const CommandArgs&) -> Answer {
                 auto version = update_status(app);
                 // JSON null tells the page that nothing is pending.
                 return version ? Value(*version) : Value(nullptr);
               });
  registry.add("update_install", Runs::in_call,
               [](const AppHandle& app, const CommandArgs&) -> Answer {
                 auto installed = update_install(app);
                 if (!installed) return kelmo::unexpected(installed.error());
                 return Value(nullptr);
               });
}

void start(const AppHandle& app, Config config) {
  // Checks take their settings from config, so these must be in place before the loop starts.
  configure(std::move(config));
  start_update_checks(kelmo::platform::runtime::shared(), app);
}

}  // namespace kelmo_lib::updates
