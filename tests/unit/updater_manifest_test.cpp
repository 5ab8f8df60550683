/*
 * Feeds JSON texts to read_manifest and date texts to is_rfc3339 and checks what comes back. One
 * table fixes which platform entry is picked for a machine, another the exact error text for
 * broken input. The manifest() helper puts a platforms object into a valid frame, so that a case
 * spells out little more than the part it is about. URLs are compared as text and nothing is
 * downloaded.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/updater/manifest.hpp"

namespace {

using kelmo::platform::updater::is_rfc3339;
using kelmo::platform::updater::read_manifest;

// The two entries differ in URL and signature, so a result shows which of them it came from.
constexpr const char* kEntry = R"({"url":"https://dl.test/plain","signature":"c2lnLXBsYWlu"})";
constexpr const char* kAppImageEntry =
    R"({"url":"https://dl.test/appimage","signature":"c2lnLWFwcGltYWdl"})";

// The extra text goes in front of "platforms" and has to bring its own trailing comma: with {} and
// "notes":["a"], the result is {"version":"v0.5.0","notes":["a"],"platforms":{}}. Nothing is
// escaped or checked, which lets cases pass broken JSON.
std::string manifest(const std::string& platforms, const std::string& extra = "") {
  return R"({"version":"v0.5.0",)" + extra + R"("platforms":)" + platforms + "}";
}

// A manifest that must be read: arch goes in, while target and url are expected back. The target
// is the full key under "platforms", with its -appimage ending if that entry was taken.
struct Good {
  const char* name;
  std::string json;
  const char* arch;
  const char* target;
  const char* url;
};

TEST(UpdaterManifest, PicksThisMachinesEntryAppImageFirst) {
  // For a given arch the key linux-<arch>-appimage is preferred and linux-<arch> is the fallback.
  // Entries for other machines are set to 7 or null here, values that would be an error if they
  // were looked at, so one odd entry does not spoil the manifest for the rest.
  const Good cases[] = {
      {"plain entry", manifest(std::string(R"({"linux-x86_64":)") + kEntry + "}"), "x86_64",
       "linux-x86_64", "https://dl.test/plain"},
      {"appimage entry wins",
       manifest(std::string(R"({"linux-x86_64":)") + kEntry + R"(,"linux-x86_64-appimage":)" +
                kAppImageEntry + "}"),
       "x86_64", "linux-x86_64-appimage", "https://dl.test/appimage"},
      {"appimage entry alone",
       manifest(std::string(R"({"linux-x86_64-appimage":)") + kAppImageEntry + "}"), "x86_64",
       "linux-x86_64-appimage", "https://dl.test/appimage"},
      {"other machines' entries are not read",
       manifest(std::string(R"({"linux-aarch64":7,"darwin-x86_64":null,"linux-x86_64":)") + kEntry +
                "}"),
       "x86_64", "linux-x86_64", "https://dl.test/plain"},
      {"aarch64", manifest(std::string(R"({"linux-x86_64":7,"linux-aarch64":)") + kEntry + "}"),
       "aarch64", "linux-aarch64", "https://dl.test/plain"},
      {"armv7", manifest(std::string(R"({"linux-armv7-appimage":)") + kAppImageEntry + "}"),
       "armv7", "linux-armv7-appimage", "https://dl.test/appimage"},
      {"i686", manifest(std::string(R"({"linux-i686":)") + kEntry + "}"), "i686", "linux-i686",
       "https://dl.test/plain"},
  };
  for (const Good& c : cases) {
    const auto update = read_manifest(c.json, c.arch);
    // This assertion comes first because the lines below reach into the result, which holds an
    // update just when reading succeeded.
    ASSERT_TRUE(update.has_value()) << c.name << ": " << update.error();
    EXPECT_EQ(update->target, c.target) << c.name;
    EXPECT_EQ(update->download_url, c.url) << c.name;
    // manifest() writes "v0.5.0", so the leading v has to be dropped on reading.
    EXPECT_EQ(update->version, "0.5.0") << c.name;
    // The raw text is kept byte for byte, with the v and the unused entries still in it.
    EXPECT_EQ(update->raw_json, c.json) << c.name;
  }
}

TEST(UpdaterManifest, KeepsNotesDateAndSignature) {
  // The adjacent literals are joined first; std::string(kEntry) is then needed because two char
  // pointers cannot be added.
  const std::string json =
      R"({"version":"0.5.0","notes":"Faster start-up.","pub_date":"2026-12-29T23:00:00Z",)"
      R"("platforms":{"linux-x86_64":)" +
      std::string(kEntry) + "}}";
  const auto update = read_manifest(json, "x86_64");
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_EQ(update->body, "Faster start-up.");
  EXPECT_EQ(update->date, "2026-12-29T23:00:00Z");
  EXPECT_EQ(update->signature, "c2lnLXBsYWlu");

  // A null "notes" counts as absent, unlike one of a wrong type, which ReadableErrors expects to
  // fail. "pub_date" is left out here altogether, and both fields come back without a value.
  const auto bare =
      read_manifest(R"({"version":"0.5.0","notes":null,"platforms":{"linux-x86_64":)" +
                        std::string(kEntry) + "}}",
                    "x86_64");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->body.has_value());
  EXPECT_FALSE(bare->date.has_value());
}

// A manifest that must be refused. There is no name field, so the JSON itself labels a failure.
struct Bad {
  std::string json;
  const char* arch;
  const char* error;  // after "Invalid update manifest: "
};

TEST(UpdaterManifest, ReadableErrors) {
  const std::string entry = std::string(R"({"linux-x86_64":)") + kEntry + "}";
  // The cases go from the outside in: the JSON, the top-level fields, the platforms object, then
  // the chosen entry. Errors inside an entry give its full path, such as
  // "platforms.linux-x86_64.url". Optional fields are strict as well: a bad "notes" or "pub_date"
  // fails the whole manifest although its platform entry is fine.
  const Bad cases[] = {
      {"", "x86_64", "not JSON"},
      {"{\"version\":", "x86_64", "not JSON"},
      {"[1,2]", "x86_64", "not a JSON object"},
      {R"({"platforms":)" + entry + "}", "x86_64", "missing \"version\""},
      {R"({"version":5,"platforms":)" + entry + "}", "x86_64", "\"version\" must be a text"},
      {manifest(entry, R"("notes":["a"],)"), "x86_64", "\"notes\" must be a text"},
      {manifest(entry, R"("pub_date":1767049200,)"), "x86_64", "\"pub_date\" must be a text"},
      {manifest(entry, R"("pub_date":"2026-12-29 23:00",)"), "x86_64",
       "\"pub_date\" is not an RFC 3339 date and time"},
      {R"({"version":"0.5.0"})", "x86_64", "missing \"platforms\""},
      {manifest("[]"), "x86_64", "\"platforms\" must be an object"},
      {manifest("{}"), "x86_64", "no entry for linux-x86_64 in \"platforms\""},
      {manifest(std::string(R"({"linux-aarch64":)") + kEntry + "}"), "x86_64",
       "no entry for linux-x86_64 in \"platforms\""},
      {manifest(std::string(R"({"linux-x86_64":)") + kEntry + "}"), "",
       "no entry for this machine in \"platforms\""},
      {manifest(R"({"linux-x86_64":"https://dl.test/k"})"), "x86_64",
       "\"platforms.linux-x86_64\" must be an object"},
      {manifest(R"({"linux-x86_64":{"signature":"c2ln"}})"), "x86_64",
       "missing \"platforms.linux-x86_64.url\""},
      {manifest(R"({"linux-x86_64":{"url":7,"signature":"c2ln"}})"), "x86_64",
       "\"platforms.linux-x86_64.url\" must be a text"},
      {manifest(R"({"linux-x86_64":{"url":"http://dl.test/k","signature":"c2ln"}})"), "x86_64",
       "\"platforms.linux-x86_64.url\" must be an https URL"},
      {manifest(R"({"linux-x86_64":{"url":"https://dl.test/k"}})"), "x86_64",
       "missing \"platforms.linux-x86_64.signature\""},
      {manifest(R"({"linux-x86_64":{"url":"https://dl.test/k","signature":{}}})"), "x86_64",
       "\"platforms.linux-x86_64.signature\" must be a text"},
      {manifest(R"({"linux-x86_64":{"url":"https://dl.test/k","signature":""}})"), "x86_64",
       "\"platforms.linux-x86_64.signature\" is empty"},
      // A broken preferred entry is an error, not a reason to take the other one.
      {manifest(
           std::string(R"({"linux-x86_64-appimage":{"url":"https://dl.test/k"},"linux-x86_64":)") +
           kEntry + "}"),
       "x86_64", "missing \"platforms.linux-x86_64-appimage.signature\""},
  };
  for (const Bad& c : cases) {
    const auto update = read_manifest(c.json, c.arch);
    ASSERT_FALSE(update.has_value()) << c.json;
    // The whole text is compared, not a part of it, so a changed wording in the reader has to be
    // changed here too.
    EXPECT_EQ(update.error(), std::string("Invalid update manifest: ") + c.error) << c.json;
  }
}

TEST(UpdaterManifest, Rfc3339DateTimes) {
  // Lower-case t and z, fractions of a second and numeric offsets are accepted. 2024-02-29 exists
  // because 2024 is a leap year, and second 60 is allowed for a leap second such as the one that
  // ended 2016.
  for (const char* good : {"2026-12-29T23:00:00Z", "2026-12-29t23:00:00z", "2024-02-29T00:00:00Z",
                           "2026-12-29T23:00:00.123456Z", "2026-12-29T23:00:00+01:00",
                           "2026-12-29T23:00:00.5-08:30", "2016-12-31T23:59:60Z"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  // These break one rule or another: 2025 has no 29 February, hours end at 23 and seconds at 60, a
  // fraction needs a digit, and an offset needs its colon and an hour below 24. The text must also
  // end after the zone, so "Zjunk" fails.
  for (const char* bad :
       {"", "2026-12-29", "2026-12-29T23:00Z", "2026-12-29T23:00:00", "2026-12-29 23:00:00Z",
        "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-32T00:00:00Z",
        "2026-12-29T24:00:00Z", "2026-12-29T23:60:00Z", "2026-12-29T23:00:61Z",
        "2026-12-29T23:00:00.Z", "2026-12-29T23:00:00+0100", "2026-12-29T23:00:00+24:00",
        "2026-12-29T23:00:00Zjunk", "26-12-29T23:00:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
