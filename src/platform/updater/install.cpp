#include "platform/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace kelmo::platform::updater {
namespace {

// `step` is a plain C text so that building the arguments cannot touch errno before it is read.
std::string failure(const char* step, const std::filesystem::path& path, int error) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(error);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A name beside the target that no one else uses; hidden, and telling what it is for.
std::string temporary_name(const std::string& target_name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = "." + target_name + ".update-";
  for (int i = 0; i < 12; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name;
}

// Removes the named temporary file unless it was renamed into place.
struct NamedTemporary {
  int dir = -1;
  std::string name;
  ~NamedTemporary() {
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

kelmo::Expected<void> write_all(const FileCalls& calls, int fd, std::span<const std::uint8_t> bytes,
                                const std::filesystem::path& target) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return kelmo::unexpected(
          failure("could not write the new file beside", target, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

FileCalls system_file_calls() {
  // openat is variadic in libc; the wrapper gives it a fixed signature.
  constexpr auto open_at = [](int dir, const char* name, int flags, mode_t mode) {
    return ::openat(dir, name, flags, mode);
  };
  return FileCalls{open_at, ::write, ::fsync, ::fchmod, ::renameat};
}

kelmo::Expected<void> replace_file(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes, const FileCalls& calls) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(target, ec);
  if (ec) return kelmo::unexpected("could not find " + target.string() + ": " + ec.message());
  struct stat old {};
  if (::stat(real.c_str(), &old) != 0)
    return kelmo::unexpected(failure("could not read", real, errno));
  if (!S_ISREG(old.st_mode)) return kelmo::unexpected(real.string() + " is not a regular file");

  const Fd dir(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return kelmo::unexpected(failure("could not open the folder of", real, errno));
  const std::string name = real.filename().string();

  // An unnamed file vanishes by itself if the process dies while writing.
  NamedTemporary named{dir.get(), {}};
  Fd file(calls.openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
      named.name = temporary_name(name);
      file.reset(calls.openat(dir.get(), named.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (file.get() < 0) {
        const int error = errno;
        named.name.clear();
        if (error != EEXIST) {
          errno = error;
          break;
        }
      }
    }
  }
  if (file.get() < 0)
    return kelmo::unexpected(failure("could not create a file beside", real, errno));

  if (auto written = write_all(calls, file.get(), bytes, real); !written) return written;
  if (calls.fchmod(file.get(), old.st_mode & 07777) != 0)
    return kelmo::unexpected(failure("could not set the mode of the new file beside", real, errno));
  if (calls.fsync(file.get()) != 0)
    return kelmo::unexpected(failure("could not flush the new file beside", real, errno));

  if (named.name.empty()) {
    const std::string fd_path = "/proc/self/fd/" + std::to_string(file.get());
    for (int attempt = 0; attempt < 16 && named.name.empty(); ++attempt) {
      named.name = temporary_name(name);
      if (::linkat(AT_FDCWD, fd_path.c_str(), dir.get(), named.name.c_str(), AT_SYMLINK_FOLLOW) !=
          0) {
        const int error = errno;
        named.name.clear();
        if (error != EEXIST)
          return kelmo::unexpected(failure("could not name the new file beside", real, error));
      }
    }
    if (named.name.empty())
      return kelmo::unexpected(failure("could not name the new file beside", real, EEXIST));
  }
  if (calls.renameat(dir.get(), named.name.c_str(), dir.get(), name.c_str()) != 0)
    return kelmo::unexpected(failure("could not move the new file over", real, errno));
  named.name.clear();
  // The new file is in place; flushing the folder only makes the rename survive a power cut, and
  // failing to do so must not make the caller believe the old program is still there.
  ::fsync(dir.get());
  return {};
}

}  // namespace kelmo::platform::updater
