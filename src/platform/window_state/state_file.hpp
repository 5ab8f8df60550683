#pragma once
// The window-state file: one record per window label, read defensively and written atomically.
// Pure code over plain data; no toolkit.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kelmo::platform::window_state {

inline constexpr const char* kStateFileName = ".window-state.json";

// Sizes and positions outside these bounds are treated as absent when read (X11 and Wayland cap a
// window's side at 32767; positions stay far from int overflow when sizes are added).
inline constexpr int kMaxSide = 32767;
inline constexpr int kMaxCoordinate = 1'000'000;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// What is known of one window. An absent field is not restored (the window keeps its own option).
// size and position are the window's normal (not maximized, not fullscreen) geometry.
struct WindowRecord {
  std::optional<Size> size;
  std::optional<Point> position;
  std::optional<bool> maximized;
  std::optional<bool> visible;
  std::optional<bool> decorated;
  std::optional<bool> fullscreen;
  bool operator==(const WindowRecord&) const = default;
};

using StateMap = std::map<std::string, WindowRecord, std::less<>>;

// Parses the file's text. Anything unusable (not JSON, not an object, a record or field of the
// wrong type, a size or position out of bounds) is dropped; what remains is returned. Never throws.
StateMap parse_state(std::string_view text);

// The file's text for these records (compact JSON object keyed by label).
std::string serialize_state(const StateMap& states);

// Reads the file; a missing or unreadable file gives an empty map.
StateMap read_state_file(const std::filesystem::path& file);

// Replaces the file atomically: a temporary file in the same folder is written, flushed to disk and
// renamed over it, then the folder is flushed. On any failure the old file is left as it was and
// the temporary file is removed. Creates the folder (mode 0700) when missing.
kelmo::Expected<void> write_state_file(const std::filesystem::path& file, const StateMap& states);

// "$XDG_CONFIG_HOME/<identifier>/.window-state.json"; XDG_CONFIG_HOME when unset, empty or not an
// absolute path falls back to "$HOME/.config" (HOME from the password database when unset).
// Nothing when no home folder can be found.
std::optional<std::filesystem::path> state_file_path(std::string_view identifier);

}  // namespace kelmo::platform::window_state
