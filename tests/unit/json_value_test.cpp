/*
 * Parses JSON text and writes it back, covering key order, refused input, the nesting limit and
 * invalid UTF-8. Parsing returns either a value or an error text, and most results are judged by
 * the exact string written.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/value.hpp"

namespace json = kelmo::platform::json;

namespace {

TEST(JsonParse, KeepsDocumentOrderAndRepeatedKeys) {
  auto v = json::parse(R"( {"b":1,"a":{"z":true,"y":null},"b":2} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::write_compact(*v), R"({"b":1,"a":{"z":true,"y":null},"b":2})");
  // Both "b" entries count towards the size, although at() reaches only one.
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(v->at("b"), 1);  // lookups see the first
}

TEST(JsonParse, RefusesWhatIsNotOneJsonText) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\xff\"", "{'a':1}"}) {
    auto v = json::parse(text);
    EXPECT_FALSE(v) << text;
    // A failed EXPECT does not stop the loop, so error() is read only when there is one.
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
  const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok));
  // The brackets are never closed, so this error shows that the limit is met before the end of the
  // text.
  const std::string deep(200000, '[');
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("nested deeper"), std::string::npos) << v.error();
  // The object adds one level inside kMaxDepth arrays, so both kinds share one count.
  auto mixed = json::parse(std::string(json::kMaxDepth, '[') + "{}" + std::string(json::kMaxDepth, ']'));
  EXPECT_FALSE(mixed);
}

TEST(JsonWrite, CompactInDeclaredOrder) {
  json::Value v = json::Value::object();
  v["live"] = false;
  v["reason"] = "stopped";
  v["list"] = json::Value::array({1, -2, 1.5, nullptr, "é"});
  EXPECT_EQ(json::write_compact(v), R"({"live":false,"reason":"stopped","list":[1,-2,1.5,null,"é"]})");
}

TEST(JsonWrite, SortedOrdersKeysByBytesAtEveryDepth) {
  auto v = json::parse(R"({"b":{"y":1,"X":2,"_":3},"a":[{"d":1,"c":2}],"B":0,"é":1,"a":"second"})");
  ASSERT_TRUE(v);
  // Upper case before "_" before lower case before non-ASCII; of a repeated key the first stays.
  EXPECT_EQ(json::write_sorted(*v), R"({"B":0,"a":[{"c":2,"d":1}],"b":{"X":2,"_":3,"y":1},"é":1})");
  EXPECT_EQ(json::write_compact(json::sorted(*v)), json::write_sorted(*v));
  // A plain nlohmann::json already keeps its keys sorted, so compact writing gives "a" first.
  nlohmann::json generic = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(json::write_compact(generic), R"({"a":2,"z":1})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because b is a hex digit and would otherwise join the \xff escape. The
  // stray byte becomes U+FFFD, written as EF BF BD.
  json::Value v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json::write_compact(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
