// Signatures and keys made by the real minisign; each verdict of ours is checked against
// `minisign -V` on the same files, except where we are stricter.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/updater/base64.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"
#include "support/updater.hpp"

namespace {

namespace minisign = kelmo::platform::updater::minisign;
using kelmo::platform::updater::decode_base64;
using kelmo::platform::updater::Error;
using kelmo::platform::updater::Options;
using kelmo::platform::updater::Updater;
using namespace kelmo::testing;

// Lines count from 0. The result ends in a line feed even if the input did not: "a\nb" with index
// 1 and "X" becomes "a\nX\n". An index past the last line replaces nothing.
std::string replace_line(const std::string& file, int index, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (int i = 0; start < file.size(); ++i) {
    // On a last line without a line feed this is npos; substr then takes the rest of the text and
    // the loop stops below.
    const std::size_t end = file.find('\n', start);
    const std::string current = file.substr(start, end - start);
    out += (i == index ? line : current) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Counts from 0 like replace_line and returns the line without its line feed. The file must have
// at least index line feeds, as the search does not check for running out of them.
std::string line_of(const std::string& file, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The signature line with its two algorithm bytes replaced.
std::string with_algorithm(const std::string& file, const std::string& algorithm) {
  // The record is 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. Just
  // the first two change, so the key id still matches and a relabelled signature gets as far as
  // the signature check.
  auto record = decode_base64(line_of(file, 1), 74);
  std::string bytes(record->begin(), record->end());
  bytes.replace(0, 2, algorithm);
  return replace_line(file, 1, base64(bytes));
}

std::string crlf(const std::string& file) {
  std::string out;
  // Both branches are made std::string because the conditional operator needs one common type.
  for (char c : file) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Holds keys, a package and two signatures that are made once and shared by the tests of the
// suite. Tests must not change them; one that needs altered data works on a copy.
class UpdaterSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The exception is kept as text instead of escaping from the suite's set-up. Pointers not
    // reached by then stay null, which does no harm: SetUp fails before a test body could use
    // them, and deleting null does nothing.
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
    // The folder comes first, since the keys, the package and the signatures are all made inside
    // it.
    dir_ = new TempDir;
    key_ = new MinisignKey(make_minisign_key(dir_->path(), "release"));
    other_key_ = new MinisignKey(make_minisign_key(dir_->path(), "other"));
    // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read
    // as part of the escape.
    package_ = new std::string(
        "\x7f"
        "ELF update package\n" +
        std::string(70000, '\x01'));
    // The package has to be on disk before the next two lines, as minisign_sign is given its path.
    // The last argument picks the old format, the one minisign writes with -l.
    write_file(dir_->path() / "package", *package_);
    prehashed_ = new std::string(minisign_sign(*key_, dir_->path() / "package", false));
    legacy_ = new std::string(minisign_sign(*key_, dir_->path() / "package", true));
  }
  static void TearDownTestSuite() {
    delete prehashed_;
    delete legacy_;
    delete package_;
    delete other_key_;
    delete key_;
    delete dir_;
    delete setup_error_;
  }

  // Our verdict: empty when the signature verifies, else the error text.
  static std::string ours(const std::string& public_file, const std::string& signature_file,
                          const std::string& data) {
    // The decoders take the Base64 of a whole file, so the plain texts are wrapped first. Key,
    // signature and package are checked in that order and the first failure is returned; the "key:
    // " prefix keeps a bad key from passing for a bad signature.
    auto key = minisign::decode_public_key(base64(public_file));
    if (!key) return "key: " + key.error();
    auto sig = minisign::decode_signature(base64(signature_file));
    if (!sig) return sig.error();
    auto ok = minisign::verify(*key, *sig, bytes_of(data));
    return ok ? "" : ok.error();
  }

  // minisign's verdict on the same files.
  static bool minisign_accepts(const MinisignKey& key, const std::string& signature_file,
                               const std::string& data) {
    // The same two files are overwritten on each call, so calls must not overlap.
    write_file(dir_->path() / "checked", data);
    write_file(dir_->path() / "checked.minisig", signature_file);
    // Exit status 0 means that minisign accepts. The paths are given outright with -p and -x, so
    // no default location plays a part.
    return run({require_tool("minisign"), "-V", "-q", "-p", key.public_file, "-m",
                dir_->path() / "checked", "-x", dir_->path() / "checked.minisig"})
               .status == 0;
  }

  static std::string* setup_error_;
  static TempDir* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_key_;
  static std::string* package_;
  static std::string* prehashed_;
  static std::string* legacy_;
};

// Statics start out as null, and SetUp relies on that: a null setup_error_ means that the fixture
// was made.
std::string* UpdaterSignature::setup_error_;
TempDir* UpdaterSignature::dir_;
MinisignKey* UpdaterSignature::key_;
MinisignKey* UpdaterSignature::other_key_;
std::string* UpdaterSignature::package_;
std::string* UpdaterSignature::prehashed_;
std::string* UpdaterSignature::legacy_;

TEST_F(UpdaterSignature, BothAlgorithmsAsMinisignWritesThem) {
  // Index 1 is the second algorithm byte, the one in which ED (prehashed) and Ed (legacy) differ.
  EXPECT_EQ(decode_base64(line_of(*prehashed_, 1), 74)->at(1), 'D');  // minisign's default
  EXPECT_EQ(decode_base64(line_of(*legacy_, 1), 74)->at(1), 'd');     // minisign -l
  EXPECT_EQ(minisign::decode_signature(base64(*prehashed_))->algorithm,
            minisign::Algorithm::Ed25519Prehashed);
  EXPECT_EQ(minisign::decode_signature(base64(*legacy_))->algorithm, minisign::Algorithm::Ed25519);
  // read_public_key takes the plain text of the key file, whereas decode_public_key wants its
  // Base64.
  const auto key = minisign::read_public_key(key_->public_text());
  ASSERT_TRUE(key.has_value()) << key.error();
  // minisign names the key by its id as a number, without leading zeros.
  const std::string comment = line_of(key_->public_text(), 0);
  // The id is the last word of the comment line. Both sides are parsed as base 16, so that 0A and
  // A compare as equal.
  EXPECT_EQ(std::stoull(comment.substr(comment.rfind(' ') + 1), nullptr, 16),
            std::stoull(minisign::key_id_text(key->key_id), nullptr, 16))
      << comment;
}

// One signature to judge, in one of three outcomes: without an error both verifiers accept, with
// an error both refuse, and with stricter set as well only minisign accepts. Rows are filled by
// position, so a row with an error has to write out the two flags before it.
struct Case {
  const char* name;
  bool legacy;
  std::function<std::string(const std::string&)> signature;  // from minisign's own file
  bool tamper_package = false;
  bool other_key = false;
  const char* error = nullptr;  // part of our error text; null when it verifies
  bool stricter = false;        // minisign itself accepts it
};

TEST_F(UpdaterSignature, VerdictsOnGoodAndBadSignatures) {
  const auto same = [](const std::string& s) { return s; };
  const Case cases[] = {
      {"good, prehashed", false, same},
      {"good, legacy", true, same},
      {"tampered package, prehashed", false, same, true, false, "does not match its signature"},
      {"tampered package, legacy", true, same, true, false, "does not match its signature"},
      {"wrong key", false, same, false, true, "not with the updater’s key"},
      {"wrong key, legacy", true, same, false, true, "not with the updater’s key"},
      {"tampered trusted comment", false,
       [](const std::string& s) { return replace_line(s, 2, "trusted comment: release 9.9.9"); },
       false, false, "trusted comment does not match"},
      {"tampered trusted comment, legacy", true,
       [](const std::string& s) { return replace_line(s, 2, "trusted comment: releas"); }, false,
       false, "trusted comment does not match"},
      {"untrusted comment changed", false,
       [](const std::string& s) { return replace_line(s, 0, "untrusted comment: anything"); }},
      {"CRLF line ends", false, crlf},
      {"no final line feed", true, [](const std::string& s) { return s.substr(0, s.size() - 1); }},
      {"prehashed relabelled legacy", false,
       [](const std::string& s) { return with_algorithm(s, "Ed"); }, false, false,
       "does not match its signature"},
      {"legacy relabelled prehashed", true,
       [](const std::string& s) { return with_algorithm(s, "ED"); }, false, false,
       "does not match its signature"},
      {"unknown algorithm", false, [](const std::string& s) { return with_algorithm(s, "Ex"); },
       false, false, "neither Ed nor ED"},
      {"truncated after two lines", false,
       [](const std::string& s) { return s.substr(0, s.find('\n', s.find('\n') + 1) + 1); }, false,
       false, "ends after line 2"},
      {"truncated inside the signature line", false,
       [](const std::string& s) { return s.substr(0, s.find('\n') + 40); }, false, false,
       "ends after line 2"},
      {"global signature cut short", false,
       [](const std::string& s) { return s.substr(0, s.size() - 10) + "\n"; }, false, false,
       "global signature is not the Base64 of 64 bytes"},
      {"no untrusted comment", false,
       [](const std::string& s) { return s.substr(s.find('\n') + 1) + "x\n"; }, false, false,
       "does not start with an untrusted comment"},
      {"empty", false, [](const std::string&) { return std::string(); }, false, false, "is empty"},
      {"garbage", false,
       [](const std::string&) { return std::string("hello\nworld\nthis is\nnot it\n"); }, false,
       false, "does not start with an untrusted comment"},
      {"binary garbage", false,
       [](const std::string&) { return std::string("\0\xff\x01\n\n\n\n", 7); }, false, false,
       "control character"},
      {"trusted comment too long", false,
       [](const std::string& s) {
         // The prefix stays valid, so the length alone is what makes this line fail.
         return replace_line(s, 2, "trusted comment: " + std::string(9000, 'a'));
       },
       false, false, "line 3 is too long"},
      {"more after the global signature", false, [](const std::string& s) { return s + "extra\n"; },
       false, false, "goes on after its last line", true},
  };
  std::string tampered = *package_;
  // Byte 100 lies in the long run of 0x01 after the header, so this flips one bit and gives 0x00
  // there; the length stays the same.
  tampered[100] ^= 1;
  for (const Case& c : cases) {
    const std::string signature = c.signature(c.legacy ? *legacy_ : *prehashed_);
    // Only the key used for checking changes; the signatures are made with key_ throughout. The
    // key id then differs, which gives an error about the key and not about the package.
    const MinisignKey& key = c.other_key ? *other_key_ : *key_;
    const std::string& data = c.tamper_package ? tampered : *package_;
    const std::string verdict = ours(key.public_text(), signature, data);
    if (c.error) {
      EXPECT_NE(verdict.find(c.error), std::string::npos) << c.name << ": " << verdict;
    } else {
      EXPECT_EQ(verdict, "") << c.name;
    }
    // minisign has to agree with the table: it accepts when no error is expected, or when the row
    // is marked as stricter. For "extra" after the last line, error and stricter are both set, so
    // true is expected here while our own verdict is a refusal.
    EXPECT_EQ(minisign_accepts(key, signature, data), !c.error || c.stricter) << c.name;
  }
}

TEST_F(UpdaterSignature, KeyWithTheRightIdButOtherBytesIsRefused) {
  auto key = minisign::read_public_key(key_->public_text());
  const auto other = minisign::read_public_key(other_key_->public_text());
  // The key id stays that of the release key, so the comparison of ids passes and the signature
  // check itself has to refuse. The wrong-key rows above do not get that far, as their ids differ.
  key->key = other->key;
  const auto sig = minisign::decode_signature(base64(*prehashed_));
  const auto ok = minisign::verify(*key, *sig, bytes_of(*package_));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), "the package does not match its signature");
}

TEST_F(UpdaterSignature, UpdaterNeedsTheBase64OfAPublicKeyFile) {
  const std::string file = key_->public_text();
  const std::string secret = read_file(key_->secret_file);
  // The option is the Base64 of the whole key file, comment line included, so neither the file's
  // own text nor its second line alone will do. CRLF line ends inside the file are fine, but white
  // space around the Base64 is not. A secret key or a signature pasted by mistake is caught by the
  // length of its second line.
  const struct {
    const char* name;
    std::string pubkey;
    const char* error;  // null: builds
  } cases[] = {
      {"the key file", base64(file), nullptr},
      {"the key file with CRLF", base64(crlf(file)), nullptr},
      {"empty", "", "is empty"},
      {"not Base64", "not base64!", "is not Base64"},
      {"the key file itself", file, "is not Base64"},
      {"the key line alone", line_of(file, 1), ""},
      {"Base64 of the key line", base64(line_of(file, 1) + "\n"), "ends after line 1"},
      {"Base64 of the secret key", base64(secret), "line 2 is too long"},
      {"Base64 of a signature", base64(*prehashed_), "line 2 is too long"},
      {"Base64 with white space", base64(file) + "\n", "is not Base64"},
  };
  for (const auto& c : cases) {
    Options options;
    // The endpoint and version are plausible values, so that the key is what decides whether build
    // succeeds.
    options.endpoints = {"https://127.0.0.1/latest.json"};
    options.pubkey = c.pubkey;
    options.current_version = "0.4.0";
    auto updater = Updater::build(options);
    if (!c.error) {
      EXPECT_TRUE(updater.has_value()) << c.name << ": " << updater.error().text;
      // A built updater has no error to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(updater.has_value()) << c.name;
    EXPECT_EQ(updater.error().kind, Error::Kind::Configuration) << c.name;
    // The fixed opening tells the user which setting is wrong; the reason from the key decoder
    // follows it and is searched for below.
    EXPECT_TRUE(updater.error().text.starts_with(
        "The updater’s public key is not the Base64 of a minisign public-key file: "))
        << updater.error().text;
    EXPECT_NE(updater.error().text.find(c.error), std::string::npos)
        << c.name << ": " << updater.error().text;
  }
}

}  // namespace
