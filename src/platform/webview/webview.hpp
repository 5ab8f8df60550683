#pragma once
// Labelled webview windows over WebKitGTK: initialisation scripts, navigation / new-window /
// permission hooks, script evaluation from any thread, the local asset scheme and the page-command
// transport. No WebKit or GTK type appears here.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app_handle.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::webview {

// Scheme and host under which the application's own pages are served ("kelmo://localhost/...").
inline constexpr const char* kAppScheme = "kelmo";
inline constexpr const char* kAppHost = "localhost";
// Scheme of the page → native command transport.
inline constexpr const char* kIpcScheme = "kelmo-ipc";

enum class PermissionKind { Microphone, Camera, Location, Notifications, DisplayCapture, PointerLock, Other };
enum class PermissionAnswer { Allow, Deny, Default };

// A pending WebKit permission request. Main thread only.
class PermissionRequest {
 public:
  virtual ~PermissionRequest() = default;
  virtual void allow() = 0;
  virtual void deny() = 0;
};

// The four media settings the shell changes. Main thread only.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual void set_enable_media_stream(bool on) = 0;
  virtual void set_enable_webrtc(bool on) = 0;
  virtual void set_enable_mediasource(bool on) = 0;
  virtual void set_media_playback_requires_user_gesture(bool on) = 0;
};

// The native webview of a window, as hooks and configuration see it. Main thread only.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;
  // The URL currently loaded; empty when there is none.
  virtual std::string url() const = 0;
  // Null when the webview has no settings object.
  virtual Settings* settings() = 0;
  // Runs after the framework's own handler of WebKit's "permission-request"; return true when the
  // request was handled (granted or refused).
  virtual void connect_permission_request(std::function<bool(Webview&, PermissionRequest&)> handler) = 0;
};

struct WindowOptions {
  std::string label;
  std::string url;  // relative: an application page ("index.html"); else an absolute URL
  std::string title;
  std::string init_script;  // main frame, before any page script
  std::function<PermissionAnswer(Webview&, PermissionKind)> on_permission;  // main thread
  std::function<bool(const std::string& url)> on_navigation;                // main thread; true loads
  std::function<void(const std::string& url)> on_new_window;               // main thread; never creates one
  // Applied to every document of the window as if its server had sent it, on top of the
  // document's own; empty for none.
  std::string content_security_policy;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool centered = false;
};

// One page → native command, as far as it is known before its body is read. The origin is the
// engine's Origin of the calling document, never a value the page supplies; empty when the engine
// sent none.
struct IpcCall {
  std::string command;
  std::string origin;
  // The calling document's URL as the page-side script reports it: only ever used to refuse more.
  std::string document_url;
  std::string webview_label;
};

// Answers one IpcCall exactly once, from any thread, with a JSON text: the value the page's promise
// resolves with, or (failed) the value it rejects with. Dropping it unanswered answers with an
// error, so the page's promise never hangs.
class IpcResponder {
 public:
  virtual ~IpcResponder() = default;
  virtual void answer(bool ok, std::string json) = 0;
};

struct ContextSettings {
  std::string identifier;  // data and cache folders are named after it
  // The local asset table: bytes for a key such as "/index.html", or nothing.
  std::function<std::optional<std::vector<unsigned char>>(const std::string& key)> asset;
  // Main thread, for every page command before anything of its body is read: nothing, or the
  // error text (a JSON string) that refuses it unread.
  std::function<std::optional<std::string>(const IpcCall&)> admit;
  // Bodies longer than this are refused once that much has been read, and never handed on.
  std::size_t max_body = 16u << 20;
  // Main thread: each admitted command with its whole body, in the order the calls arrived.
  std::function<void(IpcCall, std::string body, std::shared_ptr<IpcResponder>)> on_ipc;
  // Scripts for every frame at document start (the page-side invoke function and the like).
  std::vector<std::string> all_frames_scripts;
  // Default window icon (32 × 32 RGBA).
  int icon_width = 0, icon_height = 0;
  const unsigned char* icon_rgba = nullptr;
};

// Main thread, once, before the first window: the shared web context with its schemes.
void init_context(ContextSettings settings);

// Main thread: builds, registers with the application and (if visible) shows the window.
kelmo::Expected<std::shared_ptr<app::WebviewWindow>> build_window(const app::AppHandle& app,
                                                                   WindowOptions options);

// Main thread: runs fn on the native webview of the window with that label; false when none.
bool with_webview(const std::string& label, const std::function<void(Webview&)>& fn);

}  // namespace kelmo::platform::webview
