#pragma once
// Replacing a program file in place, so that it is always either the old file or the whole new
// one: the new bytes go into an unnamed file beside the target (a named temporary only where the
// file system offers no unnamed ones), are flushed to disk, get the old file's mode, and are then
// renamed over the target. On any failure the old file is untouched and no temporary file stays
// behind; a process that dies while writing leaves nothing either, as the file has no name yet.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace kelmo::platform::updater {

// The system calls an install makes in the target's folder; tests swap one to make it fail. Each
// follows its libc namesake's contract.
struct FileCalls {
  int (*openat)(int dir, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*renameat)(int old_dir, const char* old_name, int new_dir, const char* new_name);
};
FileCalls system_file_calls();

// Any thread; blocks. Replaces the regular file at `target` (a symbolic link is followed to its
// final target, which is replaced, not the link) with `bytes`. The error text names the step and
// keeps the system's message.
kelmo::Expected<void> replace_file(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes,
                                   const FileCalls& calls = system_file_calls());

}  // namespace kelmo::platform::updater
