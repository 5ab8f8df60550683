#pragma once
// The tray icon and its menu over the desktop's indicator library (opened at run time). No GTK
// type appears here.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "platform/tray/indicator_library.hpp"

namespace kelmo::platform::tray {

// A menu item with an id and a text. The object is shared: whoever keeps it can relabel the item
// the menu shows.
class MenuItem {
 public:
  // Any thread.
  static std::shared_ptr<MenuItem> create(std::string id, std::string text, bool enabled);
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  ~MenuItem();  // any thread

  // Any thread.
  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  // Any thread. Takes effect in the menu on the main loop, queued there also when called on it.
  void set_text(std::string text);
  void set_enabled(bool enabled);

  struct impl;

 private:
  friend class Menu;
  explicit MenuItem(std::shared_ptr<impl> m);
  std::shared_ptr<impl> m_impl;  // shared with changes posted to the main loop
};

struct Separator {};
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, Separator>;

class Menu {
 public:
  // Main thread. Builds the menu from its entries in display order. Fails when an item is null,
  // two items share an id, or an item already belongs to another menu.
  static kelmo::Expected<std::shared_ptr<Menu>> build(std::vector<MenuEntry> entries);
  ~Menu();  // main thread

  // Main thread. Runs on the main thread with the id of the activated item.
  void set_on_activate(std::function<void(const std::string& id)> handler);

  // Main thread. The GtkMenu*.
  void* native() const;
  // Main thread. The first separator's GtkMenuItem*, or null.
  void* first_separator() const;

  struct impl;

 private:
  explicit Menu(std::unique_ptr<impl> m);
  std::unique_ptr<impl> m_impl;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // width × height × 4 bytes, rows top to bottom
};

enum class MouseButton { Left, Middle, Right };
enum class ButtonState { Up, Down };

// A click on the icon. Indicator hosts open the menu on a left or right click themselves and do
// not tell the application; the one click they pass on is the middle click (the indicator's
// secondary activation), reported as {Middle, Up}. It reaches us only while the menu holds a
// separator (the library accepts only a visible item of the menu as its target, and a separator
// is the one item a user cannot pick).
struct IconEvent {
  MouseButton button;
  ButtonState state;
};

struct TrayOptions {
  std::string id = "tray";
  Icon icon;
  std::string tooltip;  // shown as the indicator's title and the icon's description
  std::shared_ptr<Menu> menu;
  std::function<void(const std::string& item_id)> on_menu_event;  // main thread
  std::function<void(const IconEvent&)> on_icon_event;            // main thread
};

class TrayIcon {
 public:
  // Main thread. Loads the indicator library (system_indicator()), writes the icon as a PNG into
  // the user's private tray folder below XDG_RUNTIME_DIR (else the temporary folder), which every
  // run reuses, and shows the indicator.
  // Fails with the library's loading error when no indicator library loads, or when the icon or
  // menu is unusable.
  static kelmo::Expected<std::unique_ptr<TrayIcon>> build(TrayOptions options);
  // Main thread; the same with a given library (tests).
  static kelmo::Expected<std::unique_ptr<TrayIcon>> build(TrayOptions options, const IndicatorApi& api);
  ~TrayIcon();  // main thread; removes the indicator (the reused folder stays)

  // Any thread.
  const std::string& id() const;
  // Any thread. Takes effect on the main loop, queued there also when called on it.
  void set_tooltip(std::string tooltip);
  // Any thread. The folder holding the icon file (the indicator's icon theme path).
  const std::string& icon_folder() const;

  struct impl;

 private:
  explicit TrayIcon(std::shared_ptr<impl> m);
  std::shared_ptr<impl> m_impl;  // shared with changes posted to the main loop
};

}  // namespace kelmo::platform::tray
