#include "screen/subsystem.hpp"

#include <memory>

#include "screen/state.hpp"

namespace kelmo_lib::screen {

void manage_state(kelmo::platform::app::Builder& builder) {
  builder.manage(std::make_shared<ScreenState>());
}

}  // namespace kelmo_lib::screen
