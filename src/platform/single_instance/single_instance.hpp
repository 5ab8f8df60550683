#pragma once
// One instance per desktop session over the D-Bus session bus. The first start owns a bus name
// derived from the application identifier; a later start hands its arguments and working
// directory to it and ends. No GLib type appears here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::platform::single_instance {

// What another start handed over. Arguments and folder are bytes as that process had them (not
// necessarily UTF-8); the program name comes first.
struct Invocation {
  std::vector<std::string> args;
  std::string cwd;
};

enum class Outcome {
  Primary,     // this process runs: it owns the name, or runs on its own (no usable bus)
  HandedOver,  // another instance runs and has this start's invocation: exit with status 0 now
};

// The bus name for an identifier: its dot-separated parts with every character outside
// [A-Za-z0-9_] replaced by '_' (and '_' put before a part that starts with a digit), followed by
// ".SingleInstance". Empty parts are dropped.
std::string bus_name_for(std::string_view identifier);

// This process's own arguments (from /proc/self/cmdline) and working directory.
Invocation current_invocation();

class SingleInstance {
 public:
  // Main thread (the thread whose GLib main context is the default one, before or while it runs).
  // Runs on the main thread, from the default main context, once that context runs: never during
  // acquire(). The invocation's contents are data only; nothing in it is acted on here.
  using Callback = std::function<void(Invocation)>;

  SingleInstance();
  ~SingleInstance();  // gives up the name
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Main thread, once. Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
  // bus socket in XDG_RUNTIME_DIR; never an autolaunched bus) and asks for the name. Owner:
  // Primary, and later starts reach callback. Name taken: the invocation (by default this
  // process's own) is handed to the owner and the answer is HandedOver. No usable bus, or an
  // owner that does not answer: Primary without the name. Every bus step is bounded by a short
  // timeout, so a broken bus costs seconds at most, never a hang.
  Outcome acquire(std::string_view identifier, Callback callback, std::optional<Invocation> invocation = std::nullopt);

  // Any thread, once acquire() has returned. Whether this process owns the name.
  bool owns_name() const;

 private:
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::single_instance
