/*
 * Reads strings, booleans and unsigned integers out of parsed JSON, or explains in an error text
 * why a value does not fit. Each reader checks the JSON kind before it extracts anything, so a
 * mismatch becomes a returned error and not an exception. The error texts are built around
 * describe(), which words the value found with the help of format_float and quoted.
 */
#include "platform/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelmo::platform::json {
namespace {

// Shortest text that reads back as the same double, laid out as "1.5", "30.0", "0.001", "1e20",
// "1.25e-7": decimal notation while the decimal point falls within 16 digits of the first one.
std::string format_float(double v) {
  // Zero compares equal to -0.0, so only the sign bit tells them apart; parse() stores the text
  // "-0" as -0.0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip, so 30 arrives
  // as "3e+01".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a '+' after the 'e' is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Whole numbers: 30 has digits "3" and point 2, so one zero is appended and the result is
  // "30.0". 1e16 has point 17 and falls through to the exponent form.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(point - length, '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has "125" and point 2.
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.001 has exponent -3 and point -2, which puts two zeros before the "1".
    // The limit is 0.00001 with point -4; 1e-6 is written with an exponent.
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // point - 1 is the original exponent, written without plus or padding: "1.25e-07" becomes
    // "1.25e-7".
    out += std::to_string(point - 1);
  }
  return out;
}

// A text between double quotes with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied through and not taken for control
  // characters below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// A number of the right kind but out of range is an invalid value, any other kind an invalid type.
// For u32, 4294967296 gives the first and 1.5 the second.
template <class T>
Read<T> read_unsigned(const Value& value, std::string_view expected) {
  constexpr auto max = std::numeric_limits<T>::max();
  // Tested first because is_number_integer() is also true for unsigned numbers, and the largest of
  // those do not fit the int64_t used below.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return kelmo::unexpected(invalid_value(value, expected));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast: for u64, -1 would convert to exactly max and pass the
    // range test.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return kelmo::unexpected(invalid_value(value, expected));
    }
    return static_cast<T>(n);
  }
  return kelmo::unexpected(invalid_type(value, expected));
}

}  // namespace

std::string describe(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_float(found.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + quoted(found.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  // Follows a switch that returns for each listed kind, so that a value outside them still yields
  // a text.
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

Read<std::string> Reader<std::string>::read(const Value& value) {
  if (!value.is_string()) return kelmo::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<bool> Reader<bool>::read(const Value& value) {
  if (!value.is_boolean()) return kelmo::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::uint32_t> Reader<std::uint32_t>::read(const Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

Read<std::uint64_t> Reader<std::uint64_t>::read(const Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

}  // namespace kelmo::platform::json
