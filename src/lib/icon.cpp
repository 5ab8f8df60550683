#include "lib/icon.hpp"

namespace kelmo_lib {
namespace detail {
// Generated from icons/32x32.png by kelmo-icongen.
extern const unsigned char kDefaultWindowIconRgba[4096];
}  // namespace detail

Image default_window_icon() { return Image{32, 32, detail::kDefaultWindowIconRgba}; }

}  // namespace kelmo_lib
