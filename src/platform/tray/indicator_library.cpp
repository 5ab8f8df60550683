/*
 * Finds a usable tray indicator library at run time and turns it into a table of typed function
 * pointers. load_indicator walks the candidate names through an injectable loader, accepts the
 * first library in which every function binds, and closes one that falls short before moving on.
 * system_indicator runs that search once with the real dynamic loader and keeps the result,
 * success or failure alike.
 */
#include "platform/tray/indicator_library.hpp"

#include <dlfcn.h>

namespace kelmo::platform::tray {
namespace {

template <class Fn>
bool bind(const LibraryLoader& loader, void* handle, const char* name, Fn& out) {
  void* p = loader.symbol(handle, name);
  out = reinterpret_cast<Fn>(p);
  return p != nullptr;
}

}  // namespace

LibraryLoader system_loader() {
  LibraryLoader l;
  // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call.
  l.open = [](const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); };
  l.symbol = [](void* handle, const char* symbol) { return ::dlsym(handle, symbol); };
  l.close = [](void* handle) { ::dlclose(handle); };
  l.last_error = [] {
    const char* e = ::dlerror();
    return std::string(e ? e : "unknown error");
  };
  return l;
}

kelmo::Expected<IndicatorApi> load_indicator(const LibraryLoader& loader) {
  std::string tried;
  std::string last_error;
  for (const char* name : kIndicatorLibraries) {
    tried += tried.empty() ? name : std::string(", ") + name;
    void* handle = loader.open(name);
    if (!handle) {
      last_error = loader.last_error();
      continue;
    }
    // Fresh for each candidate, so no pointer from a rejected library remains.
    IndicatorApi api;
    api.library = name;
    const bool complete =
        bind(loader, handle, "app_indicator_new_with_path", api.new_with_path) &&
        bind(loader, handle, "app_indicator_set_status", api.set_status) &&
        bind(loader, handle, "app_indicator_set_menu", api.set_menu) &&
        bind(loader, handle, "app_indicator_set_icon_full", api.set_icon_full) &&
        bind(loader, handle, "app_indicator_set_title", api.set_title) &&
        bind(loader, handle, "app_indicator_set_secondary_activate_target", api.set_secondary_activate_target);
    // The handle stays open because the pointers in api lead into the library.
    if (complete) return api;
    last_error = std::string(name) + " lacks a needed function";
    loader.close(handle);
  }
  return kelmo::unexpected("no tray indicator library could be loaded (tried " + tried + "): " + last_error);
}

const kelmo::Expected<IndicatorApi>& system_indicator() {
  static const kelmo::Expected<IndicatorApi> api = load_indicator(system_loader());
  return api;
}

}  // namespace kelmo::platform::tray
