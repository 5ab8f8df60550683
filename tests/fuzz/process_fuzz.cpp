// libFuzzer target for what other programs choose about themselves: command lines, short names
// and executable paths. The input, cut at each "\x1e", is the uptime, then for each of up to three
// processes its cmdline, comm, exe link target and stat, laid out in a folder like /proc; the
// process table reads it and game detection describes each process.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "games/process_list.hpp"
#include "games/text.hpp"
#include "platform/process/process_table.hpp"
#include "platform/process/text.hpp"

namespace {

namespace games = kelmo_lib::games;
namespace process = kelmo::platform::process;
using kelmo_fuzz::check;

constexpr std::size_t kProcesses = 3;
constexpr std::size_t kFields = 4;  // cmdline, comm, exe, stat

void check_text(std::string_view raw) {
  const std::string text = process::lossy_utf8(raw);
  check(process::is_valid_utf8(text), "lossy text is valid UTF-8");
  check(process::lossy_utf8(text) == text, "valid text passes unchanged");
  check(process::is_valid_utf8(raw) == (text == raw), "only invalid text changes");
  check(process::is_valid_utf8(games::unicode_lower(text)), "lower case stays valid UTF-8");
  const std::string lower = games::ascii_lower(raw);
  check(lower.size() == raw.size(), "ASCII lower case keeps byte positions");
  check(games::forward_slashes(raw).find('\\') == std::string::npos, "no backslash is left");
  for (std::string_view needle : {"/steamapps/common/", ".exe", "z:"}) {
    check(games::find_ascii_nocase(raw, needle) == lower.find(needle),
          "case-blind search finds the first occurrence");
  }
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back('\0');
    out += args[i];
  }
  return out;
}

void check_table(process::ProcessTable& table, const std::vector<std::string_view>& pieces,
                 std::size_t count) {
  const auto infos = games::list_processes(table, 1);
  check(infos.size() == count, "every process folder is listed");
  const auto procs = table.processes();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& proc = procs[i];
    std::string_view cmdline = pieces[1 + i * kFields];
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    check(joined(proc.cmd) == process::lossy_utf8(cmdline), "arguments are the command line's");
    for (const auto& arg : proc.cmd) check(process::is_valid_utf8(arg), "arguments are UTF-8");
    if (proc.exe) check(process::is_valid_utf8(*proc.exe), "the executable path is UTF-8");

    const auto& info = infos[i];
    check(process::is_valid_utf8(info.name), "the name is UTF-8");
    check(info.paths.size() <= 2, "at most two candidate paths");
    for (const auto& path : info.paths) {
      check(path.find('\\') == std::string::npos, "paths have forward slashes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelmo_fuzz::Scratch scratch;
  auto pieces =
      kelmo_fuzz::split(kelmo_fuzz::as_text(data, size), '\x1e', 1 + kProcesses * kFields);
  for (auto piece : pieces) check_text(piece);

  const std::size_t count = (pieces.size() - 1 + kFields - 1) / kFields;
  pieces.resize(1 + count * kFields);  // a process's missing fields are empty
  scratch.write("uptime", pieces[0]);
  // Files are overwritten and surplus folders removed: far cheaper than a fresh tree per run.
  for (std::size_t i = 0; i < kProcesses; ++i) {
    const std::string dir = std::to_string(4100 + i * 7);
    if (i >= count) {
      std::error_code ec;
      std::filesystem::remove_all(scratch.path() / dir, ec);
      continue;
    }
    const auto field = [&](std::size_t k) { return pieces[1 + i * kFields + k]; };
    scratch.write(dir + "/cmdline", field(0));
    scratch.write(dir + "/comm", field(1));
    scratch.write(dir + "/stat", field(3));
    const auto exe = scratch.path() / dir / "exe";
    ::unlink(exe.c_str());
    const std::string target(field(2));
    if (!target.empty() && target.find('\0') == std::string::npos) {
      (void)::symlink(target.c_str(), exe.c_str());
    }
  }

  process::ProcessTable table(scratch.path());
  check_table(table, pieces, count);
  check_table(table, pieces, count);  // a second refresh re-reads young processes
  for (const auto& proc : table.processes()) {
    check(process::is_valid_utf8(table.short_name(proc.pid)), "short names are UTF-8");
  }
  return 0;
}
