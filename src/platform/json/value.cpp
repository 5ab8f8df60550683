#include "platform/json/value.hpp"

#include <map>
#include <utility>
#include <vector>

namespace kelmo::platform::json {
namespace {

using Members = Value::object_t::Container;

// Builds a Value like nlohmann's DOM parser does, but appends object members instead of
// de-duplicating them, and stops at kMaxDepth.
class DomBuilder final : public nlohmann::json_sax<Value> {
 public:
  explicit DomBuilder(Value& root) : root_(root) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  // Only a text with a minus sign arrives here; "-0" keeps its sign as the number -0.0, so that no
  // reader takes it for an unsigned integer.
  bool number_integer(number_integer_t v) override { return put(v == 0 ? Value(-0.0) : Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Places a value into the innermost open container (or as the root) and returns where it went.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(v));
      return &parent.get_ref<Value::array_t&>().back();
    }
    // Appended through the vector underneath: a repeated key stays a member of its own.
    auto& members = static_cast<Members&>(parent.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // Only the innermost open container grows, so pointers to the open ones stay valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

constexpr int kCompact = -1;

}  // namespace

kelmo::Expected<Value> parse(std::string_view text) {
  Value root;
  DomBuilder builder(root);
  const bool ok = Value::sax_parse(text, &builder, Value::input_format_t::json, true, false);
  if (!ok) {
    return kelmo::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

// Invalid UTF-8 in a text we write (a window title, a process name) becomes U+FFFD instead of
// making the writer throw.
std::string write_compact(const Value& value) {
  return value.dump(kCompact, ' ', false, Value::error_handler_t::replace);
}

std::string write_compact(const nlohmann::json& value) {
  return value.dump(kCompact, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_sorted(const Value& value) { return write_compact(sorted(value)); }

Value sorted(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  if (!value.is_object()) return value;
  // std::string compares as unsigned bytes, which is the order wanted.
  std::map<std::string, const Value*> by_key;
  for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
    by_key.try_emplace(key, &member);
  }
  Value out = Value::object();
  auto& members = static_cast<Members&>(out.get_ref<Value::object_t&>());
  members.reserve(by_key.size());
  for (const auto& [key, member] : by_key) members.emplace_back(key, sorted(*member));
  return out;
}

}  // namespace kelmo::platform::json
