// check() and download() against node's HTTPS server on 127.0.0.1, trusted through a CA made for
// the test; packages signed by the real minisign.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater/updater.hpp"
#include "support/updater.hpp"

namespace {

namespace fs = std::filesystem;
using kelmo::platform::updater::Error;
using kelmo::platform::updater::Options;
using kelmo::platform::updater::Update;
using kelmo::platform::updater::Updater;
using namespace kelmo::testing;

// Exercises update checking and package downloading end to end against a local HTTPS server. One
// fixture is built for the whole suite: keys, CAs, a signed package, and a set of manifests that
// each lead to one outcome. A test builds an updater for chosen endpoints, calls check(), and
// passes the update it finds to download(). All tests share one server and one request log, so a
// test that counts requests empties the log first. Failures are judged by error kind and by a
// piece of the message.
const std::string kPackageName = "Kelmo-0.5.0.AppImage";

// Whose certificates the updater trusts: the server's CA, another CA, or the system's store.
enum class Trust { TestCa, OtherCa, System };

// GoogleTest makes a new fixture object for each test, so whatever is costly to build is held
// through static pointers and shared. Tests read the shared state and leave it as it was, except
// for the request log.
class UpdaterHttp : public ::testing::Test {
 protected:
  // An exception from the fixture is kept as text here and reported by SetUp, so each test fails
  // with the cause instead of running on half-built state.
  static void SetUpTestSuite() {
    try {
      make_fixture();
    } catch (const std::exception& e) {
      setup_error_ = new std::string(e.what());
    }
  }
  // A missing tool fails every test of the suite, naming the tool.
  void SetUp() override {
    if (setup_error_) GTEST_FAIL() << *setup_error_;
  }
  static void make_fixture() {
    // Assigned before any step that can throw, so TearDownTestSuite also frees a partly built
    // suite, its temporary folder included.
    s_ = new Suite;
    Suite& s = *s_;
    s.root = s.dir.path() / "www";
    fs::create_directory(s.root);
    s.ca = make_test_ca(s.dir.path(), "trusted");
    s.other_ca = make_test_ca(s.dir.path(), "other");
    s.key = make_minisign_key(s.dir.path(), "release");
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E of ELF is one. The size is 1 + 16 + 300000 = 300017 bytes, a number DownloadErrors
    // expects in the message for short.json.
    s.package =
        "\x7f"
        "ELF new program\n" +
        std::string(300000, 'p');
    write_file(s.root / kPackageName, s.package);
    // Signs the genuine package in minisign's prehashed form and encodes the whole signature file
    // as base64, the form the manifests carry.
    s.signature = base64(minisign_sign(s.key, s.root / kPackageName, false, "Kelmo 0.5.0"));
    std::string tampered = s.package;
    // Offset 5000 lies in the run of 'p', so one bit turns a 'p' into a 'q'. The length stays the
    // same, which leaves only the signature to tell the two packages apart.
    tampered[5000] ^= 1;
    write_file(s.root / "tampered.AppImage", tampered);
    s.log = s.dir.path() / "requests.log";
    write_file(s.log, "");
    // Needs the CA, the folder and the log path set above, and must come before the manifests,
    // whose package addresses are made with its url().
    s.server = std::make_unique<HttpsServer>(s.ca, s.root, s.log);

    // Writes a manifest with a single platform entry. The signature is that of the genuine package
    // whatever the url serves, so tampered.json pairs altered bytes with a signature made for the
    // original.
    const auto manifest = [&](const std::string& name, const std::string& version,
                              const std::string& url) {
      write_file(s.root / name, R"({"version":")" + version +
                                    R"(","notes":"New things.","pub_date":"2026-12-29T23:00:00Z",)"
                                    R"("platforms":{"linux-x86_64-appimage":{"url":")" +
                                    url + R"(","signature":")" + s.signature + R"("}}})");
    };
    const std::string package_url = s.server->url("/files/" + kPackageName);
    // The version has a leading "v" here; ChecksDownloadsAndVerifies expects it reported as
    // "0.5.0".
    manifest("latest.json", "v0.5.0", package_url);
    // Equal to the current_version that updater() sets, so a check finds nothing to offer.
    manifest("same.json", "0.4.0", package_url);
    manifest("package-404.json", "0.5.0", s.server->url("/status/404"));
    manifest("short.json", "0.5.0", s.server->url("/short/" + kPackageName));
    manifest("stall.json", "0.5.0", s.server->url("/stall/" + kPackageName));
    manifest("long.json", "0.5.0", s.server->url("/long/" + kPackageName));
    manifest("huge.json", "0.5.0", s.server->url("/huge"));
    manifest("tampered.json", "0.5.0", s.server->url("/files/tampered.AppImage"));
    manifest("redirect.json", "0.5.0", s.server->url("/redirect?to=" + package_url));
    std::string http_url = package_url;
    // Replaces the five characters of "https" with "http" and keeps host, port and path, giving a
    // redirect that leaves TLS.
    http_url.replace(0, 5, "http");
    manifest("redirect-http.json", "0.5.0", s.server->url("/redirect?to=" + http_url));
    write_file(s.root / "not-json.json", "<html>maintenance</html>");
    // Valid JSON, one byte over the limit.
    const std::string head = R"({"version":"0.5.0","notes":")", tail = "\"}";
    // The head is 28 bytes and the tail 2, so 1048547 filler bytes bring the file to 1048577, one
    // more than 1 MiB (1048576).
    write_file(s.root / "big.json",
               head + std::string((1 << 20) + 1 - head.size() - tail.size(), 'x') + tail);
  }
  // Both pointers may be null here, which delete accepts.
  static void TearDownTestSuite() {
    delete s_;
    delete setup_error_;
  }

  // Members are destroyed in reverse order: the server goes first and dir last, so the folder is
  // still there while the server is being ended. Keep dir first and server last.
  struct Suite {
    TempDir dir;
    fs::path root, log;
    TestCa ca, other_ca;
    MinisignKey key;
    std::string package, signature;
    std::unique_ptr<HttpsServer> server;
  };
  static Suite* s_;
  static std::string* setup_error_;

  // An updater at version 0.4.0 that asks the given server paths in order. With Trust::System
  // ca_file stays unset. A refused build throws, which GoogleTest reports as a failure of the
  // calling test.
  static Updater updater(const std::vector<std::string>& paths, Trust trust = Trust::TestCa) {
    Options options;
    for (const auto& p : paths) options.endpoints.push_back(s_->server->url(p));
    options.pubkey = base64(s_->key.public_text());
    options.current_version = "0.4.0";
    options.arch = "x86_64";
    // Short, so the stall cases end soon; reading the whole system store (slow under the
    // sanitizers) must not count as one.
    options.stall_timeout = std::chrono::seconds(trust == Trust::System ? 30 : 2);
    if (trust == Trust::TestCa) options.ca_file = s_->ca.ca_cert.string();
    if (trust == Trust::OtherCa) options.ca_file = s_->other_ca.ca_cert.string();
    auto built = Updater::build(options);
    if (!built) throw std::runtime_error(built.error().text);
    return std::move(*built);
  }

  // Returns the logged requests, one per line, and empties the log, so each call covers only what
  // came since the last one. Text after the final line feed is not returned.
  static std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::string text = read_file(s_->log);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    write_file(s_->log, "");
    return lines;
  }
};

// Without an initialiser, statics start as null. SetUp relies on that to tell that no setup error
// occurred.
UpdaterHttp::Suite* UpdaterHttp::s_;
std::string* UpdaterHttp::setup_error_;

TEST_F(UpdaterHttp, ChecksDownloadsAndVerifies) {
  // Drops what earlier tests left in the shared log, so the list compared at the end holds this
  // test's two requests alone.
  requests();
  const Updater u = updater({"/files/latest.json"});
  const auto update = u.check();
  ASSERT_TRUE(update.has_value()) << update.error().text;
  ASSERT_TRUE(update->has_value());
  // The outer value tells that the check succeeded, the inner one that an update was found, hence
  // two dereferences.
  const Update& found = **update;
  EXPECT_EQ(found.version, "0.5.0");
  EXPECT_EQ(found.current_version, "0.4.0");
  EXPECT_EQ(found.body, "New things.");
  EXPECT_EQ(found.date, "2026-12-29T23:00:00Z");
  EXPECT_EQ(found.target, "linux-x86_64-appimage");
  EXPECT_EQ(found.download_url, s_->server->url("/files/" + kPackageName));
  EXPECT_EQ(found.signature, s_->signature);
  EXPECT_EQ(found.raw_json, read_file(s_->root / "latest.json"));

  const auto bytes = u.download(found);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_EQ(*bytes, bytes_of(s_->package));
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET /files/latest.json accept=application/json",
                            "GET /files/" + kPackageName + " accept=application/octet-stream"}));
}

// Being up to date is a success with an empty result, not an error.
TEST_F(UpdaterHttp, NothingNewer) {
  const auto update = updater({"/files/same.json"}).check();
  ASSERT_TRUE(update.has_value()) << update.error().text;
  EXPECT_FALSE(update->has_value());
}

// A 503 from the first endpoint must not end the check. The count of two shows that the failing
// endpoint was really asked before the second one answered.
TEST_F(UpdaterHttp, EndpointsAreAskedInOrder) {
  requests();
  const auto update = updater({"/status/503", "/files/latest.json"}).check();
  ASSERT_TRUE(update.has_value()) << update.error().text;
  EXPECT_TRUE(update->has_value());
  EXPECT_EQ(requests().size(), 2u);
}

struct CheckCase {
  const char* name;
  const char* endpoint;
  Trust trust;
  Error::Kind kind;
  // A part of the expected message, searched for anywhere in the text.
  std::string error;
};

TEST_F(UpdaterHttp, CheckErrors) {
  const std::string where = " (" + s_->server->url("/files/big.json") + ")";
  const CheckCase cases[] = {
      {"manifest missing", "/files/none.json", Trust::TestCa, Error::Kind::Network,
       "Update manifest request failed with HTTP status 404 (" +
           s_->server->url("/files/none.json") + ")"},
      {"server error", "/status/500", Trust::TestCa, Error::Kind::Network, "HTTP status 500"},
      {"no content", "/status/204", Trust::TestCa, Error::Kind::Manifest, "not JSON"},
      {"not JSON", "/files/not-json.json", Trust::TestCa, Error::Kind::Manifest,
       "Invalid update manifest: not JSON"},
      {"manifest over 1 MiB", "/files/big.json", Trust::TestCa, Error::Kind::Network,
       "Update manifest is larger than 1 MiB" + where},
      {"manifest over 1 MiB, no length", "/chunked/big.json", Trust::TestCa, Error::Kind::Network,
       "Update manifest is larger than 1 MiB"},
      {"certificate of another CA", "/files/latest.json", Trust::OtherCa, Error::Kind::Network,
       "SSL certificate problem"},
      {"certificate not in the system's store", "/files/latest.json", Trust::System,
       Error::Kind::Network, "SSL certificate problem"},
  };
  for (const CheckCase& c : cases) {
    const auto update = updater({c.endpoint}, c.trust).check();
    // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT checks below
    // let the loop go on.
    ASSERT_FALSE(update.has_value()) << c.name;
    EXPECT_EQ(update.error().kind, c.kind) << c.name << ": " << update.error().text;
    EXPECT_NE(update.error().text.find(c.error), std::string::npos)
        << c.name << ": " << update.error().text;
  }
}

// Each manifest here is valid and newer, so check() must succeed and the error has to come from
// download(). The two seconds in the stall message are the stall_timeout that updater() sets.
TEST_F(UpdaterHttp, DownloadErrors) {
  const struct {
    const char* manifest;
    Error::Kind kind;
    std::string error;
  } cases[] = {
      {"package-404.json", Error::Kind::Network,
       "Update package request failed with HTTP status 404 (" + s_->server->url("/status/404") +
           ")"},
      {"short.json", Error::Kind::Network,
       "Update package ended after 300017 of its declared 301017 bytes"},
      {"stall.json", Error::Kind::Network, "Update package request stalled: no data for 2 seconds"},
      // Over HTTP/1.1 the declared length ends the body: what follows is never taken as package.
      {"long.json", Error::Kind::Signature, "does not match its signature"},
      {"huge.json", Error::Kind::Network, "Update package is larger than 512 MiB"},
      {"tampered.json", Error::Kind::Signature,
       "Update signature check failed: the package does not match its signature"},
      {"redirect-http.json", Error::Kind::Network, "Update package request failed: "},
  };
  for (const auto& c : cases) {
    const Updater u = updater({std::string("/files/") + c.manifest});
    const auto update = u.check();
    ASSERT_TRUE(update.has_value() && update->has_value()) << c.manifest;
    const auto bytes = u.download(**update);
    ASSERT_FALSE(bytes.has_value()) << c.manifest;
    EXPECT_EQ(bytes.error().kind, c.kind) << c.manifest << ": " << bytes.error().text;
    EXPECT_NE(bytes.error().text.find(c.error), std::string::npos)
        << c.manifest << ": " << bytes.error().text;
  }
}

TEST_F(UpdaterHttp, AServerThatNeverAnswersStalls) {
  // The kernel completes the TCP handshake for the backlog; nothing ever answers the TLS hello.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() lets the kernel pick a free one; getsockname() then writes it
  // back for the endpoint's address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  Options options;
  options.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x"};
  options.pubkey = base64(s_->key.public_text());
  options.current_version = "0.4.0";
  options.stall_timeout = std::chrono::seconds(2);
  options.ca_file = s_->ca.ca_cert.string();
  // Built directly because updater() can only form addresses on the suite's own server.
  const auto update = Updater::build(options)->check();
  ::close(listener);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().kind, Error::Kind::Network);
  EXPECT_NE(update.error().text.find("Update manifest request stalled: no data for 2 seconds"),
            std::string::npos)
      << update.error().text;
}

TEST_F(UpdaterHttp, FollowsAnHttpsRedirect) {
  const Updater u = updater({"/files/redirect.json"});
  const auto update = u.check();
  ASSERT_TRUE(update.has_value() && update->has_value());
  // The manifest's package address answers with a redirect to the real file, so it is download()
  // that has to follow it. The https to http counterpart is refused in DownloadErrors.
  const auto bytes = u.download(**update);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_EQ(*bytes, bytes_of(s_->package));
}

TEST_F(UpdaterHttp, AMalformedSignatureFailsBeforeTheDownload) {
  requests();
  const Updater u = updater({"/files/latest.json"});
  auto update = u.check();
  ASSERT_TRUE(update.has_value() && update->has_value());
  // A copy of the found update, changed only in its signature: valid base64 whose decoded text is
  // no minisign signature. The package address still works, so nothing but the signature can stop
  // the download.
  Update record = **update;
  record.signature = base64("untrusted comment: x\nnot a signature\n");
  const auto bytes = u.download(record);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind, Error::Kind::Signature);
  EXPECT_TRUE(bytes.error().text.starts_with("Invalid update signature: ")) << bytes.error().text;
  EXPECT_EQ(requests().size(), 1u);  // the manifest only
}

}  // namespace
