/*
 * Turns the JSON text of a release manifest into an Update for one architecture and decides
 * whether that release is newer than the running version. newer_release calls read_manifest, which
 * puts a common prefix on the errors of read; read checks the members one after the other and
 * stops at the first that fails. The version is already validated there with
 * parse_release_version, which is why newer_release may parse it again and dereference the result
 * untested. No state is kept between calls.
 */
#include "platform/updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace kelmo::platform::updater {
namespace {

using nlohmann::json;

// Reads exactly `n` decimal digits starting at `at`: "2026-12" with at = 5 and n = 2 gives 12. A
// sign or a space is refused, which strtol would accept. After false, `out` may be unset or hold a
// partial number, so callers use it only after true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table; is_rfc3339 tests the month first and relies on
// || stopping there. A century year is leap only when 400 divides it: February has 29 days in 2000
// but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string in_quotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

// A text member: absent (and optional) gives none, null counts as absent.
kelmo::Expected<std::optional<std::string>> text_member(const json& object, std::string_view path,
                                                        const char* key, bool required) {
  // `key` is what is looked up; `path` serves only the error text, so that a nested member is
  // reported with its full place, such as "platforms.linux-x86_64.url".
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return kelmo::unexpected("missing " + in_quotes(path));
    return std::optional<std::string>{};
  }
  if (!it->is_string()) return kelmo::unexpected(in_quotes(path) + " must be a text");
  return std::optional<std::string>{it->get<std::string>()};
}

kelmo::Expected<Update> read(std::string_view text, std::string_view arch) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // has to be tested before `doc` is used.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return kelmo::unexpected("not JSON");
  if (!doc.is_object()) return kelmo::unexpected("not a JSON object");

  Update update;
  auto version = text_member(doc, "version", "version", true);
  if (!version) return kelmo::unexpected(version.error());
  // The first * opens the Expected, the second the optional, which is set because the member was
  // required. The parsed value serves only as a check; the text is what gets stored.
  const auto parsed = parse_release_version(**version);
  if (!parsed) return kelmo::unexpected("\"version\": " + parsed.error());
  update.version = (*version)->starts_with('v') ? (*version)->substr(1) : **version;

  auto notes = text_member(doc, "notes", "notes", false);
  if (!notes) return kelmo::unexpected(notes.error());
  update.body = std::move(*notes);
  auto date = text_member(doc, "pub_date", "pub_date", false);
  if (!date) return kelmo::unexpected(date.error());
  if (*date && !is_rfc3339(**date))
    return kelmo::unexpected("\"pub_date\" is not an RFC 3339 date and time");
  update.date = std::move(*date);

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end()) return kelmo::unexpected("missing \"platforms\"");
  if (!platforms->is_object()) return kelmo::unexpected("\"platforms\" must be an object");
  const std::string plain = "linux-" + std::string(arch);
  const std::string appimage = plain + "-appimage";
  // `target` has to change together with `entry`, because the error paths below and the caller
  // both take the key from it.
  auto entry = platforms->find(appimage);
  update.target = appimage;
  if (entry == platforms->end()) {
    entry = platforms->find(plain);
    update.target = plain;
  }
  // An empty `arch` is refused even if an entry was found, since a manifest could hold a key
  // spelled "linux-".
  if (arch.empty() || entry == platforms->end())
    return kelmo::unexpected("no entry for " + (arch.empty() ? "this machine" : plain) +
                             " in \"platforms\"");
  const std::string path = "platforms." + update.target;
  if (!entry->is_object()) return kelmo::unexpected(in_quotes(path) + " must be an object");
  auto url = text_member(*entry, path + ".url", "url", true);
  if (!url) return kelmo::unexpected(url.error());
  // Only https: the package comes over a verified connection, like the manifest.
  if (!(*url)->starts_with("https://") || (*url)->size() == 8)
    return kelmo::unexpected(in_quotes(path + ".url") + " must be an https URL");
  update.download_url = std::move(**url);
  auto signature = text_member(*entry, path + ".signature", "signature", true);
  if (!signature) return kelmo::unexpected(signature.error());
  // Only emptiness is tested here; the Base64 and the signature format are checked when the
  // package is downloaded.
  if ((*signature)->empty()) return kelmo::unexpected(in_quotes(path + ".signature") + " is empty");
  update.signature = std::move(**signature);
  update.raw_json = std::string(text);
  return update;
}

}  // namespace

// Chosen when compiling, not by asking the system: a 32-bit x86 build answers "i686" on a 64-bit
// processor as well.
std::string_view machine_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "";
#endif
}

kelmo::Expected<semver::Version> parse_release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return semver::parse(text);
}

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test stands before s[4], so the single characters up to s[16] are read only when
  // they exist; digits checks its own range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // A second of 60 is let through for leap seconds, at any time of day.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  // The first 19 characters are the date and time; an optional fraction and a required zone
  // follow. A point needs at least one digit after it.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  // The zone must end the text. An offset such as "+01:00" takes 6 characters, and that length is
  // compared first, so a text that stops after the seconds is refused without reading past its
  // end.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int oh, om;
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) &&
         s[at + 3] == ':' && digits(s, at + 4, 2, om) && oh <= 23 && om <= 59;
}

kelmo::Expected<Update> read_manifest(std::string_view json, std::string_view arch) {
  auto update = read(json, arch);
  if (!update) return kelmo::unexpected("Invalid update manifest: " + update.error());
  return update;
}

// There are three outcomes: an error for an unreadable manifest, an empty optional for a release
// that is the same or older, and otherwise the release, with `current_version` filled in.
kelmo::Expected<std::optional<Update>> newer_release(std::string_view json,
                                                     const semver::Version& current,
                                                     std::string_view arch) {
  auto update = read_manifest(json, arch);
  if (!update) return kelmo::unexpected(update.error());
  // Build metadata does not count: a release that differs only in it is the same release.
  if (!(*parse_release_version(update->version) > current)) return std::optional<Update>{};
  update->current_version = current.to_string();
  return std::optional<Update>{std::move(*update)};
}

}  // namespace kelmo::platform::updater
