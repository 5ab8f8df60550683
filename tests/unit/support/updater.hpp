#pragma once
// Helpers of the updater tests: temporary folders, running tools, keys and signatures made by the
// real minisign, and the local HTTPS server (support/https_server.mjs) with a CA of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/session.hpp"

namespace kelmo::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::vector<std::uint8_t> bytes_of(const std::string& text);
std::string base64(const std::string& bytes);

// The tool's path on PATH; throws (failing the test) naming the tool and its package when absent.
std::string require_tool(const std::string& name);

struct RunResult {
  int status = -1;     // exit status, or -1 when the program did not end normally
  std::string output;  // standard output and standard error
};
RunResult run(const std::vector<std::string>& argv);

// A key pair made by `minisign -G` in its own folder.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text() const { return read_file(public_file); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// The signature file minisign writes for `file`: prehashed ("ED", minisign's default), or the
// legacy "Ed" form with `legacy`.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment = "release");

// A CA and a certificate for 127.0.0.1 and localhost that it signed, made by openssl.
struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
TestCa make_test_ca(const std::filesystem::path& dir, const std::string& name);

// The HTTPS server of support/https_server.mjs, serving `root` (see the script for its routes) and
// logging each request's method, path and Accept header to `log`.
class HttpsServer {
 public:
  HttpsServer(const TestCa& ca, const std::filesystem::path& root,
              const std::filesystem::path& log);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  std::string url(const std::string& path) const;

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace kelmo::testing
