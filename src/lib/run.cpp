#include "lib/run.hpp"

namespace kelmo_lib {

void run() {}

}  // namespace kelmo_lib
