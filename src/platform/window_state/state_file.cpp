/*
 * Turns window records into JSON text and back, and moves that text to and from disk. Reading goes
 * from read_state_file through parse_state to parse_record, where a bad value costs its field or
 * pair rather than the whole file. Writing serializes first, then fills a temporary file that
 * takes the real name only after write, flush and close have all succeeded. The two directions
 * share no state, and state_file_path only computes a location without touching the file.
 */
#include "platform/window_state/state_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace kelmo::platform::window_state {
namespace {

using nlohmann::json;

// A foreign file this large is not ours; reading it whole would only waste memory.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

// The parser stores non-negative integers as unsigned and negative ones as signed, hence two
// branches. Comparing at 64 bits before the cast keeps 4294967297 from wrapping to 1. Fractions
// such as 800.0 are floats and count as absent.
std::optional<int> bounded_int(const json& obj, const char* key, int low, int high) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (high < 0 || v > static_cast<std::uint64_t>(high) || (low > 0 && v < static_cast<std::uint64_t>(low))) {
      return std::nullopt;
    }
    return static_cast<int>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < low || v > high) return std::nullopt;
    return static_cast<int>(v);
  }
  return std::nullopt;
}

std::optional<bool> flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

WindowRecord parse_record(const json& obj) {
  WindowRecord r;
  auto w = bounded_int(obj, "width", 1, kMaxSide);
  auto h = bounded_int(obj, "height", 1, kMaxSide);
  // Width and height stand or fall together: a width of 800 with a height of 0 leaves no size at
  // all. The same holds for x and y below.
  if (w && h) r.size = Size{*w, *h};
  auto x = bounded_int(obj, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = bounded_int(obj, "y", -kMaxCoordinate, kMaxCoordinate);
  if (x && y) r.position = Point{*x, *y};
  r.maximized = flag(obj, "maximized");
  r.visible = flag(obj, "visible");
  r.decorated = flag(obj, "decorated");
  r.fullscreen = flag(obj, "fullscreen");
  return r;
}

std::string errno_text(const char* what, const std::filesystem::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

// Writes all of data, retrying short writes and interruptions.
bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may accept only part: if 4 of 10 bytes go out, the next pass starts at byte 4 with 6
    // left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sole owner of a descriptor, closed on every return path. Copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when close reported an error (a late write error on some file systems).
  bool reset() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Cleared even when close failed, so a later reset or the destructor cannot close a number the
    // system may have reused.
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

}  // namespace

StateMap parse_state(std::string_view text) {
  StateMap out;
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends here as an empty map.
  if (!doc.is_object()) return out;
  for (auto& [label, value] : doc.items()) {
    if (!value.is_object()) continue;
    out.emplace(label, parse_record(value));
  }
  return out;
}

std::string serialize_state(const StateMap& states) {
  json doc = json::object();
  for (const auto& [label, r] : states) {
    json obj = json::object();
    // Absent fields are left out rather than written as null or a default, so they read back as
    // absent.
    if (r.size) {
      obj["width"] = r.size->width;
      obj["height"] = r.size->height;
    }
    if (r.position) {
      obj["x"] = r.position->x;
      obj["y"] = r.position->y;
    }
    if (r.maximized) obj["maximized"] = *r.maximized;
    if (r.visible) obj["visible"] = *r.visible;
    if (r.decorated) obj["decorated"] = *r.decorated;
    if (r.fullscreen) obj["fullscreen"] = *r.fullscreen;
    doc[label] = std::move(obj);
  }
  // Labels need not be valid UTF-8; replace rather than throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

StateMap read_state_file(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken; trimming to the bytes actually read keeps
  // trailing NULs out of the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_state(text);
}

kelmo::Expected<void> write_state_file(const std::filesystem::path& file, const StateMap& states) {
  // A bare file name has no parent, and an empty path could be neither created nor opened, so the
  // current folder stands in.
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kelmo::unexpected("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);  // best effort on a folder we may have just made

  const std::string data = serialize_state(states);
  std::string tmpl = (dir / (file.filename().string() + ".tmp.XXXXXX")).string();
  // mkostemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer; the real
  // name can be read only after the call.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return kelmo::unexpected(errno_text("cannot create a file in", dir, errno));
  const std::filesystem::path tmp(name.data());

  auto fail = [&](const char* what) {
    // Saved first because the close and unlink below may change errno. When close itself failed,
    // the second reset does nothing.
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return kelmo::unexpected(errno_text(what, tmp, err));
  };
  if (!write_all(fd.get(), data)) return fail("cannot write");
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  // Closing before the rename lets a late write error surface while the old file is still in
  // place.
  if (!fd.reset()) return fail("cannot close");
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("cannot rename");

  // The rename itself is durable only once the folder is flushed.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file already carries the final name, so there is nothing left
  // to roll back.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::optional<std::filesystem::path> state_file_path(std::string_view identifier) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    // An empty HOME is treated like an unset one, so both reach the password database.
    if (home_dir.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return std::nullopt;
    base = std::filesystem::path(home_dir) / ".config";
  }
  return base / std::string(identifier) / kStateFileName;
}

}  // namespace kelmo::platform::window_state
