// libFuzzer target for page JSON: the parser, the compact and sorted writers, the value readers,
// the `Entry` record reader in both its forms and the command-argument reader. The input is one
// JSON text as a page would send it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "games/commands.hpp"
#include "platform/ipc/command_registry.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace {

namespace json = kelmo::platform::json;
using kelmo_fuzz::check;
using kelmo_lib::games::Entry;

// An absent optional becomes JSON null instead of being dropped, so the array form keeps its seven
// positions. Without it, an entry with no path but a steam value would have later fields slide
// left into the wrong slots.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// An entry written back in array form and in object form reads as the same entry.
void check_entry_forms(const Entry& e) {
  // Position alone tells the reader which field is which, so this order has to match the one it
  // expects.
  const json::Value array = json::Value::array(
      {e.id, e.name, e.kind, e.exe, or_null(e.path), or_null(e.prefix), or_null(e.steam)});
  auto from_array = json::read<Entry>(array);
  check(from_array && *from_array == e, "entry reads back from its array form");

  // Keys are set in another order than the array's. Absent path and prefix are left out while
  // absent steam is written as null, so both spellings of "absent" have to read back alike.
  json::Value object = json::Value::object();
  object["steam"] = or_null(e.steam);
  object["id"] = e.id;
  object["kind"] = e.kind;
  object["name"] = e.name;
  object["exe"] = e.exe;
  if (e.path) object["path"] = *e.path;
  if (e.prefix) object["prefix"] = *e.prefix;
  auto from_object = json::read<Entry>(object);
  check(from_object && *from_object == e, "entry reads back from its object form");
}

// A reader may refuse a value; what is constrained is mostly what a success may return.
void check_scalars(const json::Value& v) {
  // The comparison is made in 64 bits, so a silent truncation shows: 4294967296 read as a u32 of 0
  // would fail here.
  if (auto n = json::read<std::uint32_t>(v)) {
    check(v.is_number_integer() && v.get<std::uint64_t>() == *n, "u32 is the integer given");
  } else {
    check(!n.error().empty(), "u32 error has a message");
  }
  if (auto n = json::read<std::uint64_t>(v)) {
    check(v.is_number_integer() && v.get<std::uint64_t>() == *n, "u64 is the integer given");
  }
  if (auto s = json::read<std::string>(v))
    check(v.is_string() && *s == v.get<std::string>(), "string");
  if (auto b = json::read<bool>(v)) check(v.is_boolean(), "bool");
  check(!json::describe(v).empty(), "every value is described");
  (void)json::read<std::optional<std::vector<std::string>>>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(kelmo_fuzz::as_text(data, size));
  if (!value) {
    check(!value.error().empty(), "a parse error has a message");
    return 0;
  }

  // The input may hold spacing that the writer drops, so stability is judged between the first and
  // second writing, never against the input itself.
  const std::string compact = json::write_compact(*value);
  auto again = json::parse(compact);
  check(static_cast<bool>(again), "compact text parses");
  check(json::write_compact(*again) == compact, "compact text is stable");
  const std::string sorted = json::write_sorted(*value);
  // Sorting the value and then writing it compactly must give the same text as the sorting writer
  // gives directly.
  check(json::write_compact(json::sorted(*value)) == sorted, "sorted value writes as sorted text");
  check(json::write_sorted(json::sorted(*value)) == sorted, "sorting is idempotent");
  check(static_cast<bool>(json::parse(sorted)), "sorted text parses");

  check_scalars(*value);
  if (value->is_array() || value->is_object()) {
    for (const auto& element : *value) check_scalars(element);
  }

  // Most JSON is no entry, so a refusal is no failure; only what reads as one entry, or as a list
  // of them, goes through both forms.
  if (auto entry = json::read<Entry>(*value)) check_entry_forms(*entry);
  if (auto entries = json::read<std::vector<Entry>>(*value)) {
    for (const auto& e : *entries) check_entry_forms(e);
  }

  // The page's argument object, read as the commands read it.
  const kelmo::platform::ipc::CommandArgs args("detect_set_list", *value);
  if (auto items = args.get<std::vector<Entry>>("items")) {
    check(value->is_object() && value->contains("items"), "items come from the object");
    for (const auto& e : *items) check_entry_forms(e);
  } else {
    // A missing key, a wrong type and a value that is no object all end here, and each must carry
    // the same prefix.
    check(items.error().starts_with("invalid args `items` for command `detect_set_list`: "),
          "argument errors name the key and the command");
  }
  (void)args.get<std::string>("key");
  (void)args.get<std::string>("url");
  return 0;
}
