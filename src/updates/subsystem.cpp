#include "updates/subsystem.hpp"

#include <memory>

#include "updates/pending.hpp"

namespace kelmo_lib::updates {

void manage_state(kelmo::platform::app::Builder& builder) {
  builder.manage(std::make_shared<Pending>());
}

}  // namespace kelmo_lib::updates
