/*
 * Drives the detect_set_list and detect_icon commands through a real command registry, from JSON
 * arguments to the answer text. An accepted list replaces the one in the app's games::Shared
 * state, while a refused one leaves the earlier list in place; both outcomes are read back through
 * stored(). Gtest builds a new fixture for each test, so a test starts with no list unless it sets
 * one. A table covers the shapes an element may take and the exact error texts, and the later
 * tests cover timing, the size limit, and absent against empty lists.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "games/commands.hpp"
#include "lib/commands.hpp"
#include "support/bridge_app.hpp"

using namespace kelmo_lib;
using namespace kelmo::platform::ipc;
using kelmo::platform::json::Value;
using kelmo::platform::runtime::Options;
using kelmo::platform::runtime::Runtime;
using kelmo::testing::Answers;
using kelmo::testing::invocation;
using kelmo::testing::text;
using kelmo_lib::games::Entry;

namespace {

class GamesCommands : public ::testing::Test {
 protected:
  // Invokes a command through the registry and returns its one answer as text.
  std::string call(const std::string& command, const std::string& args) {
    Answers one;
    auto inv = invocation(command, args, one.responder());
    EXPECT_TRUE(registry.invoke_handler(app, inv));
    EXPECT_TRUE(one.wait_for(1));
    auto taken = one.taken();
    EXPECT_EQ(taken.size(), 1u);
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a missing answer
    // gets as far as this line and must not be indexed.
    return taken.empty() ? "" : text(taken[0]);
  }
  // Splices the text in unparsed, so a case can send null or an object where the list belongs.
  std::string set_list(const std::string& items_json) {
    return call("detect_set_list", R"({"items":)" + items_json + "}");
  }
  // Null until a list has been stored. The pointer shares ownership, so a list a test holds on to
  // stays valid after a newer one replaces it.
  std::shared_ptr<const std::vector<Entry>> stored() { return app.state<games::Shared>().list(); }

  // Members are destroyed in reverse order, so the registry goes before the runtime it was built
  // on.
  Runtime runtime{Options{2, 1}};
  CommandRegistry registry = make_command_registry(runtime);
  kelmo::platform::app::AppHandle app = kelmo::testing::make_app();
};

struct ListCase {
  std::string what;
  std::string items;
  std::string answer;                // "null" when stored
  std::vector<Entry> expected = {};  // the stored list, when accepted
};

// gtest calls this to print a parameter; without it a failing case would show up as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

const std::string kArgError = "error: invalid args `items` for command `detect_set_list`: ";

class SetList : public GamesCommands, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SetList, ReadsOrRefusesTheWholeList) {
  const auto& c = GetParam();
  // With a list already in place, a refusal can be told apart from storing an empty list:
  // afterwards the state must still equal this one.
  const std::vector<Entry> before = {{"prev", "Previous", "game", {}, {}, {}, {}}};
  app.state<games::Shared>().set_list(before);
  EXPECT_EQ(set_list(c.items), c.answer);
  ASSERT_TRUE(stored());
  EXPECT_EQ(*stored(), c.answer == "null" ? c.expected : before);
}

// An element is read either as an object by key or as an array by position, in the order id, name,
// kind, exe, path, prefix, steam. The first three are required and the rest may be left off the
// end, so lengths 3 to 7 pass, 2 is too short and 8 too long. A null path, prefix or steam counts
// as absent, but a null exe is refused because it must be a sequence. The highest steam value is
// 4294967295, the u32 maximum: one more is an invalid value, while 1.5 is an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Table, SetList,
    ::testing::Values(
        ListCase{"objects",
                 R"([{"id":"1","name":"Game","kind":"game","exe":["game.exe"],"path":["steamapps/common/g"],
                     "prefix":["game-"],"steam":570},
                    {"id":"2","name":"App","kind":"app"}])",
                 "null",
                 {{"1", "Game", "game", {"game.exe"}, {{"steamapps/common/g"}}, {{"game-"}}, 570},
                  {"2", "App", "app", {}, {}, {}, {}}}},
        ListCase{
            "object keys in any order, values kept as sent",
            R"([{"steam":null,"kind":" Game ","exe":["A.EXE","A.EXE"],"name":"N","id":"x","path":null}])",
            "null",
            {{"x", "N", " Game ", {"A.EXE", "A.EXE"}, {}, {}, {}}}},
        ListCase{"unknown key ignored",
                 R"([{"id":"1","name":"n","kind":"game","icon":{"a":[1]}}])",
                 "null",
                 {{"1", "n", "game", {}, {}, {}, {}}}},
        ListCase{"array of 3", R"([["1","n","game"]])", "null", {{"1", "n", "game", {}, {}, {}, {}}}},
        ListCase{"array of 4",
                 R"([["1","n","game",["a.exe"]]])",
                 "null",
                 {{"1", "n", "game", {"a.exe"}, {}, {}, {}}}},
        ListCase{"array of 5",
                 R"([["1","n","game",[],["p"]]])",
                 "null",
                 {{"1", "n", "game", {}, {{"p"}}, {}, {}}}},
        ListCase{"array of 6",
                 R"([["1","n","game",[],null,["pre"]]])",
                 "null",
                 {{"1", "n", "game", {}, {}, {{"pre"}}, {}}}},
        ListCase{"array of 7",
                 R"([["1","n","game",["a"],["p"],["pre"],4294967295]])",
                 "null",
                 {{"1", "n", "game", {"a"}, {{"p"}}, {{"pre"}}, 4294967295u}}},
        ListCase{"empty list", "[]", "null", {}},
        ListCase{"array of 2", R"([["1","n"]])",
                 kArgError + "invalid length 2, expected struct Entry with 7 elements"},
        ListCase{"empty array", R"([[]])",
                 kArgError + "invalid length 0, expected struct Entry with 7 elements"},
        ListCase{"array of 8", R"([["1","n","game",[],null,null,null,null]])",
                 kArgError + "invalid length 8, expected fewer elements in array"},
        ListCase{"missing id", R"([{"name":"n","kind":"game"}])", kArgError + "missing field `id`"},
        ListCase{"missing name", R"([{"id":"1","kind":"game"}])", kArgError + "missing field `name`"},
        ListCase{"missing kind", R"([{"id":"1","name":"n"}])", kArgError + "missing field `kind`"},
        ListCase{"missing everything", R"([{}])", kArgError + "missing field `id`"},
        ListCase{"id not a text", R"([{"id":1,"name":"n","kind":"game"}])",
                 kArgError + "invalid type: integer `1`, expected a string"},
        ListCase{"exe null", R"([{"id":"1","name":"n","kind":"game","exe":null}])",
                 kArgError + "invalid type: null, expected a sequence"},
        ListCase{"exe a text", R"([{"id":"1","name":"n","kind":"game","exe":"a.exe"}])",
                 kArgError + "invalid type: string \"a.exe\", expected a sequence"},
        ListCase{"steam -1", R"([{"id":"1","name":"n","kind":"game","steam":-1}])",
                 kArgError + "invalid value: integer `-1`, expected u32"},
        ListCase{"steam 4294967296", R"([{"id":"1","name":"n","kind":"game","steam":4294967296}])",
                 kArgError + "invalid value: integer `4294967296`, expected u32"},
        ListCase{"steam fractional", R"([["1","n","game",[],null,null,1.5]])",
                 kArgError + "invalid type: floating point `1.5`, expected u32"},
        ListCase{"duplicate key", R"([{"id":"1","id":"2","name":"n","kind":"game"}])",
                 kArgError + "duplicate field `id`"},
        ListCase{"text element", R"(["abc"])",
                 kArgError + "invalid type: string \"abc\", expected struct Entry"},
        ListCase{"number element", R"([5])", kArgError + "invalid type: integer `5`, expected struct Entry"},
        ListCase{"null element", R"([null])", kArgError + "invalid type: null, expected struct Entry"},
        ListCase{"one bad element refuses all", R"([["1","n","game"],{"id":"2","name":"n"}])",
                 kArgError + "missing field `kind`"},
        ListCase{"items an object", R"({"id":"1","name":"n","kind":"game"})",
                 kArgError + "invalid type: map, expected a sequence"},
        ListCase{"items null", "null", kArgError + "invalid type: null, expected a sequence"}));

TEST_F(GamesCommands, SetListRunsInTheCall) {
  Answers one;
  auto inv = invocation("detect_set_list", R"({"items":[]})", one.responder());
  ASSERT_TRUE(registry.invoke_handler(app, inv));
  EXPECT_EQ(one.count(), 1u);  // answered before invoke_handler returned
}

// An absent key has its own error text, unlike the null items in the table, which reach the list
// reader and fail on their type.
TEST_F(GamesCommands, SetListWithoutItems) {
  EXPECT_EQ(call("detect_set_list", R"({"list":[]})"),
            "error: invalid args `items` for command `detect_set_list`: command detect_set_list missing "
            "required key "
            "items");
  EXPECT_FALSE(stored());
}

// Builds n elements in the array form with ids counted from 0, so n = 2 gives g0 and g1.
std::string entries_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"(["g)" + std::to_string(i) + R"(","Game","game",["g.exe"]])";
  }
  return out + "]";
}

// A list over the limit is dropped whole, not cut to size, and the answer is still null, so only
// the stored state shows the difference.
TEST_F(GamesCommands, TwentyThousandAreStoredOneMoreIsDropped) {
  // No list yet: an over-long one leaves it absent.
  EXPECT_EQ(set_list(entries_json(games::kMaxKnownGames + 1)), "null");
  EXPECT_FALSE(stored());

  EXPECT_EQ(set_list(entries_json(games::kMaxKnownGames)), "null");
  ASSERT_TRUE(stored());
  // The literal pins the value of kMaxKnownGames, which the rest of the test only uses by name.
  EXPECT_EQ(stored()->size(), 20000u);
  EXPECT_EQ(stored()->back().id, "g19999");

  // The check below compares pointers, not contents: an over-long list must leave the very same
  // object in place, not an equal copy.
  const auto kept = stored();
  EXPECT_EQ(set_list(entries_json(games::kMaxKnownGames + 1)), "null");
  EXPECT_EQ(stored(), kept);
}

// A null pointer means no list was stored, while an empty vector means one arrived with nothing in
// it.
TEST_F(GamesCommands, AnEmptyListIsPresent) {
  EXPECT_FALSE(stored());
  EXPECT_EQ(set_list("[]"), "null");
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->empty());
}

// A key that is a string answers null here whether or not it matches an entry, even once an entry
// with id 1 is stored. An absent key or one of another type is an error.
TEST_F(GamesCommands, DetectIcon) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"key":"steam:570"})", "null"},
      {R"({"key":""})", "null"},
      {R"({})",
       "error: invalid args `key` for command `detect_icon`: command detect_icon missing required key key"},
      {R"({"key":5})",
       "error: invalid args `key` for command `detect_icon`: invalid type: integer `5`, expected a string"},
      {R"({"key":null})",
       "error: invalid args `key` for command `detect_icon`: invalid type: null, expected a string"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call("detect_icon", args), expected) << args;
  EXPECT_EQ(set_list(R"([["1","n","game"]])"), "null");
  EXPECT_EQ(call("detect_icon", R"({"key":"1"})"), "null");
}

}  // namespace
