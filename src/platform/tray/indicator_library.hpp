#pragma once
// The tray indicator library, opened at run time: libayatana-appindicator3 or libappindicator3.
// The loading order and its fall-backs are plain code over an injectable loader, so they are
// testable without either library.

#include <array>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace kelmo::platform::tray {

// Tried in this order; the first that opens and has every function below is used.
inline constexpr std::array<const char*, 4> kIndicatorLibraries = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

// The functions we call, with GObject and GTK types erased (AppIndicator*, GtkMenu*, GtkWidget*).
struct IndicatorApi {
  std::string library;  // the name that loaded
  void* (*new_with_path)(const char* id, const char* icon_name, int category, const char* icon_theme_path) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, void* gtk_menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_secondary_activate_target)(void* indicator, void* gtk_menu_item) = nullptr;
};

inline constexpr int kCategoryApplicationStatus = 0;
inline constexpr int kStatusActive = 1;

// How libraries are opened; the default is dlopen/dlsym/dlclose/dlerror.
struct LibraryLoader {
  std::function<void*(const char* name)> open;
  std::function<void*(void* handle, const char* symbol)> symbol;
  std::function<void(void* handle)> close;
  std::function<std::string()> last_error;
};

LibraryLoader system_loader();

// Any thread. Tries kIndicatorLibraries in order; a library that opens but lacks a function is
// closed and the next name tried. The library that is kept stays loaded for the life of the
// process (it registers GObject types, which cannot be unloaded). The error names every library
// tried and the last loader error.
kelmo::Expected<IndicatorApi> load_indicator(const LibraryLoader& loader);

// Any thread. load_indicator(system_loader()), once per process; later calls return the same.
const kelmo::Expected<IndicatorApi>& system_indicator();

}  // namespace kelmo::platform::tray
