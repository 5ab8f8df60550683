#include "games/subsystem.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "games/commands.hpp"
#include "games/detection_loop.hpp"
#include "games/shared.hpp"

namespace kelmo_lib::games {

using kelmo::platform::app::AppHandle;
using kelmo::platform::ipc::Answer;
using kelmo::platform::ipc::CommandArgs;
using kelmo::platform::ipc::Runs;

void manage_state(kelmo::platform::app::Builder& builder) {
  builder.manage(std::make_shared<Shared>());
}

void add_commands(kelmo::platform::ipc::CommandRegistry& registry) {
  registry.add("detect_icon", Runs::task,
               [](const AppHandle& app, const CommandArgs& args) -> Answer {
                 auto& state = app.state<Shared>();
                 auto key = args.get<std::string>("key");
                 if (!key) return kelmo::unexpected(key.error());
                 return detect_icon(state, *key);
               });
  registry.add("detect_set_list", Runs::in_call,
               [](const AppHandle& app, const CommandArgs& args) -> Answer {
                 auto& state = app.state<Shared>();
                 auto items = args.get<std::vector<Entry>>("items");
                 if (!items) return kelmo::unexpected(items.error());
                 return detect_set_list(state, std::move(*items));
               });
}

void start(const AppHandle& app) { start_game_detection(app); }

}  // namespace kelmo_lib::games
