/*
 * Runs real command-line tools and a Node HTTPS server as child processes, so that updater tests
 * work with genuine signatures, certificates and TLS. The key, signature and certificate helpers
 * look their tool up on PATH, hand an argument list to run, and turn a nonzero status into an
 * exception carrying the tool's output. Their results are files in a directory the caller
 * supplies, which must exist as long as the files are in use. The server needs a finished
 * certificate set, and its object owns the child process from the port handshake until
 * destruction.
 */
#include "updater_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KELMO_UPDATER_SERVER_SCRIPT
#error "KELMO_UPDATER_SERVER_SCRIPT must name updater_https_server.mjs"
#endif

namespace kelmo::test {
namespace {

// The pointers lead into the strings of argv, so argv must outlive the result and stay unchanged.
// The final null marks the end of the list for exec.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void check(const RunResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.output);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
  // name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-updater-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Entries cannot be deleted from a directory its owner may not write to, so a test that took
  // those rights away gets them restored here. The error_code overloads keep the destructor from
  // throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // An empty file sets failbit on out, not an exception, and still yields an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string base64(const std::string& bytes) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make a 24-bit value, cut into four 6-bit indexes from the top: "Man" is 0x4D616E,
  // indexes 19, 22, 5 and 46, so "TWFu". Writing i + 2 < size() avoids the wraparound that size()
  // - 2 would have on short input.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                       std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kChars[(v >> s) & 63];
  }
  // Leftover bytes are padded to four characters: "M" gives "TQ==" and "Ma" gives "TWE=". Neither
  // branch runs when the length is a multiple of three.
  if (i + 1 == bytes.size()) {
    const unsigned v = std::uint8_t(bytes[i]) << 16;
    out += kChars[(v >> 18) & 63];
    out += kChars[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kChars[(v >> 18) & 63];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string require_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty, so the loop finds nothing and the function throws. Otherwise
  // the first executable match in PATH order wins.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " is not installed; scripts/install-deps.sh --test installs it");
}

RunResult run(const std::vector<std::string>& argv) {
  int out[2];
  // O_CLOEXEC closes both pipe ends in the new program. The dup2 copies on 1 and 2 do not inherit
  // the flag, so they stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    auto args = c_argv(argv);
    ::execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test program.
    _exit(127);
  }
  ::close(out[1]);
  RunResult result;
  char buffer[4096];
  // End of file comes only once every write end is closed, hence the parent's own close above.
  // Reading before waitpid keeps a command that fills the pipe from blocking forever.
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command ended by a signal has no exit code; -1 makes check treat it as failed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  const std::string minisign = require_tool("minisign");
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so signing later needs no prompt.
  check(run({minisign, "-G", "-W", "-p", key.public_file, "-s", key.secret_file}), "minisign -G");
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
  const std::string minisign = require_tool("minisign");
  // Separate suffixes let both kinds of signature for one file exist side by side.
  const std::string sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> argv = {minisign, "-S", "-s", key.secret_file, "-m", file,
                                   "-x",     sig,  "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  check(run(argv), "minisign -S");
  return read_file(sig);
}

TestCa make_test_ca(const std::filesystem::path& dir, const std::string& name) {
  const std::string openssl = require_tool("openssl");
  const std::filesystem::path base = dir / name;
  TestCa ca{base.string() + "-ca.crt", base.string() + "-server.crt",
            base.string() + "-server.key"};
  const std::string ca_key = base.string() + "-ca.key", csr = base.string() + "-server.csr",
                    ext = base.string() + "-server.ext";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> argv = {openssl, "req", "-x509"};
  argv.insert(argv.end(), ec.begin(), ec.end());
  argv.insert(argv.end(), {"-keyout", ca_key, "-out", ca.ca_cert, "-days", "2", "-subj",
                           "/CN=" + name + " test CA"});
  check(run(argv), "openssl req (CA)");
  argv = {openssl, "req"};
  argv.insert(argv.end(), ec.begin(), ec.end());
  argv.insert(argv.end(), {"-keyout", ca.server_key, "-out", csr, "-subj", "/CN=localhost"});
  check(run(argv), "openssl req (server)");
  write_file(ext,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  check(run({openssl, "x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key,
             "-CAcreateserial", "-out", ca.server_cert, "-days", "2", "-extfile", ext}),
        "openssl x509 (server)");
  return ca;
}

HttpsServer::HttpsServer(const TestCa& ca, const std::filesystem::path& root,
                         const std::filesystem::path& log) {
  const std::string node = require_tool("node");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<std::string> argv = {
      node, KELMO_UPDATER_SERVER_SCRIPT, ca.server_cert, ca.server_key, root, log};
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test program that crashes must not leave the server holding its output pipes open.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    auto args = c_argv(argv);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // poll waits at most 200 ms, so the 20-second deadline is rechecked even while the script prints
  // nothing. A read that returns no byte, as when the child has exited, ends the wait early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  // The destructor does not run for a constructor that throws, so the child is killed and reaped
  // here.
  if (!line.starts_with("port ")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the HTTPS test server did not start: " + line);
  }
  // "port 8443" followed by a newline leaves "8443" and the newline, where stoi stops.
  port_ = std::stoi(line.substr(5));
}

// Once this returns the child is gone, so a temporary directory holding root or log should be
// declared before the server and thus be destroyed after it.
HttpsServer::~HttpsServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kelmo::test
