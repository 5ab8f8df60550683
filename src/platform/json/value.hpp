#pragma once
// JSON values as the page sends and receives them.
//
// A `Value` keeps the members of every object in document (or insertion) order, and parse() keeps a
// key that occurs twice as two members: nlohmann's own parser would silently keep only the last,
// and a record reader must be able to refuse a field given twice. Lookups (`find`, `at`,
// `operator[]`) see the first of such members; the record readers walk all of them.
//
// Every function here is pure and may be called from any thread.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kelmo::platform::json {

using Value = nlohmann::ordered_json;

// Deeper nesting than this is refused: copying, comparing or destroying a value recurses once per
// level, and page input must not be able to exhaust a thread's stack that way.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON text (surrounding white space allowed, nothing else after it). On failure the
// error is the parser's message.
kelmo::Expected<Value> parse(std::string_view text);

// Compact JSON text (no insignificant white space), object members in the order the value holds
// them: the declared order of a record built member by member.
std::string write_compact(const Value& value);
std::string write_compact(const nlohmann::json& value);

// Compact JSON text with the keys of every object, at every depth, in ascending byte order: the
// form of a generic JSON object. Of members sharing a key only the first is written, the one that
// lookups see.
std::string write_sorted(const Value& value);

// The same value with the keys of every object in ascending byte order (for an answer that must
// reach the page in sorted form through a writer that keeps order).
Value sorted(const Value& value);

}  // namespace kelmo::platform::json
