/*
 * Converts parsed JSON into C++ numbers, strings, lists and records, and compares the exact error
 * text when a value does not fit. Most cases are table rows: the text is parsed, read as the
 * chosen type, and reduced to its error message, where an empty string stands for success.
 * Separate tests look at the values themselves, since the tables cannot show what was stored. The
 * record tests share one struct whose field table fixes key names, array positions and which
 * fields may be absent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"

namespace json = kelmo::platform::json;

namespace {

// A text that does not parse marks the test as failed but still returns a default value, so the
// caller carries on. An ASSERT macro could not be used here, because it needs a function returning
// void.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The reader's message for a text, or "" when it reads.
template <class T>
std::string message(const std::string& text) {
  // Parse errors are reported inside parsed(), so the string returned here comes from the
  // conversion step alone.
  auto r = json::read<T>(parsed(text));
  return r ? "" : r.error();
}

struct MessageCase {
  // Must be a key of kReaders; at() throws for any other name.
  const char* type;
  std::string json;
  std::string expected;  // "" when the value reads
};

// Gives the instantiations of message one common signature, so a table row can pick its target
// type by name at run time.
const std::map<std::string, std::function<std::string(const std::string&)>> kReaders = {
    {"u32", message<std::uint32_t>},
    {"u64", message<std::uint64_t>},
    {"text", message<std::string>},
    {"bool", message<bool>},
    {"list", message<std::vector<std::string>>},
    {"opt u32", message<std::optional<std::uint32_t>>},
};

// GoogleTest finds this through the argument's namespace and uses it to print the parameter. It
// has to stay in the same namespace as the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.type << " " << c.json; }

class ValueMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ValueMessages, Text) {
  const auto& c = GetParam();
  EXPECT_EQ(kReaders.at(c.type)(c.json), c.expected) << c.type << " " << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueMessages,
    ::testing::Values(MessageCase{"u32", "0", ""}, MessageCase{"u32", "4294967295", ""},
                      MessageCase{"u32", "-1", "invalid value: integer `-1`, expected u32"},
                      MessageCase{"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
                      MessageCase{"u32", "-0", "invalid type: floating point `-0.0`, expected u32"},
                      MessageCase{"u32", "30.5", "invalid type: floating point `30.5`, expected u32"},
                      MessageCase{"u32", "30.0", "invalid type: floating point `30.0`, expected u32"},
                      MessageCase{"u32", "1e20", "invalid type: floating point `1e20`, expected u32"},
                      MessageCase{"u32", "0.001", "invalid type: floating point `0.001`, expected u32"},
                      MessageCase{"u32", "-2.5e-7", "invalid type: floating point `-2.5e-7`, expected u32"},
                      MessageCase{"u32", "\"7\"", "invalid type: string \"7\", expected u32"},
                      MessageCase{"u32", "null", "invalid type: null, expected u32"},
                      MessageCase{"u32", "true", "invalid type: boolean `true`, expected u32"},
                      MessageCase{"u32", "[]", "invalid type: sequence, expected u32"},
                      MessageCase{"u32", "{}", "invalid type: map, expected u32"},
                      MessageCase{"u64", "18446744073709551615", ""},
                      MessageCase{"u64", "-1", "invalid value: integer `-1`, expected u64"},
                      MessageCase{"u64", "18446744073709551616",
                                  "invalid type: floating point `1.8446744073709552e19`, expected u64"},
                      MessageCase{"text", "\"\"", ""},
                      MessageCase{"text", "5", "invalid type: integer `5`, expected a string"},
                      MessageCase{"text", "false", "invalid type: boolean `false`, expected a string"},
                      MessageCase{"bool", "\"true\"", "invalid type: string \"true\", expected a boolean"},
                      MessageCase{"bool", R"("a\"b\\c\n\u0001é")",
                                  R"(invalid type: string "a\"b\\c\n\u{1}é", expected a boolean)"},
                      MessageCase{"bool", "0", "invalid type: integer `0`, expected a boolean"},
                      MessageCase{"list", "[]", ""},
                      MessageCase{"list", "{}", "invalid type: map, expected a sequence"},
                      MessageCase{"list", "null", "invalid type: null, expected a sequence"},
                      MessageCase{"list", R"(["a",1,null])", "invalid type: integer `1`, expected a string"},
                      MessageCase{"opt u32", "null", ""}, MessageCase{"opt u32", "3", ""},
                      MessageCase{"opt u32", "-1", "invalid value: integer `-1`, expected u32"}));

TEST(ValueReaders, Values) {
  EXPECT_EQ(*json::read<std::uint32_t>(parsed("4294967295")), 4294967295u);
  EXPECT_EQ(*json::read<std::uint64_t>(parsed("18446744073709551615")), 18446744073709551615ull);
  // The star unwraps the read result, not the optional: reading null succeeds and yields an empty
  // optional.
  EXPECT_EQ(*json::read<std::optional<std::uint32_t>>(parsed("null")), std::nullopt);
  EXPECT_EQ(*json::read<std::vector<std::string>>(parsed(R"(["a","b"])")),
            (std::vector<std::string>{"a", "b"}));
  // A value built in code may hold a non-negative number as signed.
  EXPECT_EQ(*json::read<std::uint32_t>(json::Value(std::int64_t{7})), 7u);
}

// A record with every kind of field.
struct Sample {
  std::string text;
  bool flag = false;
  std::uint32_t small = 0;
  std::optional<std::uint64_t> big;
  // The marker value lets a test tell a field that was left out from one that was read as an empty
  // list.
  std::vector<std::string> list{"untouched"};
  std::optional<std::vector<std::string>> maybe_list;
};

// The order given here is part of the format: it sets each field's position in the array form, the
// index returned by field_index, and which missing field is named first. The parameter carries
// only the type, and as Sample is its template argument, an unqualified call finds this function
// through Sample's namespace. Both "list" and "maybe_list" may be absent, but null suits only
// "maybe_list", whose own type is optional.
constexpr auto json_record(std::type_identity<Sample>) {
  return json::record<Sample>("Sample", json::required("text", &Sample::text),
                              json::required("flag", &Sample::flag), json::required("small", &Sample::small),
                              json::optional("big", &Sample::big), json::with_default("list", &Sample::list),
                              json::with_default("maybe_list", &Sample::maybe_list));
}

// Needs no type name, unlike MessageCase, because each row is read as Sample.
struct RecordCase {
  std::string json;
  std::string expected;  // "" when it reads
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.json; }

class RecordMessages : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordMessages, Text) {
  const auto& c = GetParam();
  EXPECT_EQ(message<Sample>(c.json), c.expected) << c.json;
}

// Unknown keys are ignored, even when repeated, and keys match by exact case, so "Text" leaves
// `text` missing. Of several missing fields the first declared is named: {"small":1} reports
// `text`, not `flag`. A null still counts as seen, which is why a second "big":null is a
// duplicate. In the array form four elements are enough, yet the message speaks of all 6 fields.
// Elements are converted before surplus ones are counted, so seven elements with a bad second one
// report the type error, not the length.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordMessages,
    ::testing::Values(
        // Object form.
        RecordCase{R"({"text":"t","flag":true,"small":1})", ""},
        RecordCase{R"({"text":"t","flag":true,"small":1,"other":[1,{}],"other":2})", ""},
        RecordCase{R"({"flag":true,"small":1})", "missing field `text`"},
        RecordCase{R"({"small":1})", "missing field `text`"},
        RecordCase{R"({"text":"t","small":1})", "missing field `flag`"},
        RecordCase{R"({"text":"t","flag":true,"small":1,"small":2})", "duplicate field `small`"},
        RecordCase{R"({"text":"t","flag":true,"small":1,"big":null,"big":null})", "duplicate field `big`"},
        // The first problem in document order, before any missing field.
        RecordCase{R"({"small":-1,"text":5})", "invalid value: integer `-1`, expected u32"},
        RecordCase{R"({"flag":"x"})", "invalid type: string \"x\", expected a boolean"},
        RecordCase{R"({"text":"t","flag":true,"small":1,"list":null})",
                   "invalid type: null, expected a sequence"},
        RecordCase{R"({"text":"t","flag":true,"small":1,"maybe_list":null,"big":null})", ""},
        RecordCase{R"({"Text":"t","flag":true,"small":1})", "missing field `text`"},
        // Array form: the optional `big` must be there, the defaulted fields may be left out.
        RecordCase{R"(["t",true,1,2,["a"],["b"]])", ""}, RecordCase{R"(["t",true,1,null])", ""},
        RecordCase{R"(["t",true,1])", "invalid length 3, expected struct Sample with 6 elements"},
        RecordCase{R"(["t"])", "invalid length 1, expected struct Sample with 6 elements"},
        RecordCase{R"([])", "invalid length 0, expected struct Sample with 6 elements"},
        RecordCase{R"(["t",true,1,2,[],null,0])", "invalid length 7, expected fewer elements in array"},
        RecordCase{R"(["t","no",1,2,[],null,0])", "invalid type: string \"no\", expected a boolean"},
        RecordCase{R"([1])", "invalid type: integer `1`, expected a string"},
        // Neither form.
        RecordCase{R"("t")", "invalid type: string \"t\", expected struct Sample"},
        RecordCase{R"(null)", "invalid type: null, expected struct Sample"},
        RecordCase{R"(2.5)", "invalid type: floating point `2.5`, expected struct Sample"},
        RecordCase{R"(true)", "invalid type: boolean `true`, expected struct Sample"}));

// The keys come in a different order from the declaration, so each value has to be placed by name.
TEST(RecordReader, FieldsAndDefaults) {
  auto full = json::read<Sample>(
      parsed(R"({"maybe_list":["m"],"big":9,"small":3,"flag":true,"text":"t","list":[]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->text, "t");
  EXPECT_TRUE(full->flag);
  EXPECT_EQ(full->small, 3u);
  EXPECT_EQ(full->big, 9u);
  // An explicit empty list replaces the default instead of falling back to it.
  EXPECT_TRUE(full->list.empty());
  EXPECT_EQ(full->maybe_list, std::vector<std::string>{"m"});

  // Left out: the record's own default for the field.
  auto shortest = json::read<Sample>(parsed(R"(["t",false,0,null])"));
  // Four elements are the shortest array accepted: the null fills `big`, and the two defaulted
  // lists follow from the struct's initialisers.
  ASSERT_TRUE(shortest);
  EXPECT_EQ(shortest->list, std::vector<std::string>{"untouched"});
  EXPECT_EQ(shortest->maybe_list, std::nullopt);
  EXPECT_EQ(shortest->big, std::nullopt);
}

// One bad element fails the whole list, even after a good one, and its message is passed on
// without a position. The elements may mix array and object form.
TEST(RecordReader, ListOfRecordsFailsOnAnyElement) {
  EXPECT_EQ(message<std::vector<Sample>>(R"([["t",true,1,null],5])"),
            "invalid type: integer `5`, expected struct Sample");
  EXPECT_EQ(message<std::vector<Sample>>(R"([["t",true,1,null],{"text":"t"}])"), "missing field `flag`");
  EXPECT_EQ(message<std::vector<Sample>>(R"([])"), "");
}

TEST(RecordReader, FieldIndexByKey) {
  // Being constexpr, this also requires the field table to be buildable at compile time.
  constexpr auto rec = json_record(std::type_identity<Sample>{});
  EXPECT_EQ(json::field_index(rec, "text"), 0u);
  EXPECT_EQ(json::field_index(rec, "maybe_list"), 5u);
  // An unknown key gives an empty result, so callers can tell it from index 0.
  EXPECT_EQ(json::field_index(rec, "Text"), std::nullopt);
  EXPECT_EQ(rec.size, 6u);
}

}  // namespace
