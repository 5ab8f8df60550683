#pragma once
// Input as if from the user, through a remote-desktop session of the compositor
// (org.gnome.Mutter.RemoteDesktop): how the Wayland tests answer the portal's dialog.
//
// An input text is a list of keys ("Escape"), pointer moves ("at:X,Y", from the top-left corner),
// "click" (the left button) and pauses ("wait:MS"), separated by "+" or blanks.

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace kelmo::testing {

class RemoteInput {
 public:
  RemoteInput() = default;
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;
  ~RemoteInput();

  // Opens and starts the session on the session bus; false (with a line on stderr) on failure.
  bool open();
  // One key, pointer move, click or pause.
  bool press(const std::string& name);
  // Every item of an input text, in order.
  void type(const std::string& keys);

 private:
  bool call(const char* method, void* params);

  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

// Waits `delay_ms` (for a dialog to appear), then opens a session and types `keys`.
void type_later(const std::string& keys, int delay_ms);

}  // namespace kelmo::testing
