#include "common/json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::json {
namespace {

TEST(Describe, EveryKind) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(nullptr), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Value::negative(-9223372036854775807 - 1), "integer `-9223372036854775808`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(1e3), "floating point `1000.0`"},
      {Value(2e20), "floating point `2e+20`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value("7"), "string \"7\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text);
}

TEST(DebugString, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"x("")x"},
      {"plain 'quoted' /", R"x("plain 'quoted' /")x"},
      {"a\"b\\c", R"x("a\"b\\c")x"},
      {std::string("\t\r\n\0", 4), R"x("\t\r\n\0")x"},
      {"\x01\x1b\x7f", R"x("\u{1}\u{1b}\u{7f}")x"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // no-break space, soft hyphen, zero-width space, line separator, byte-order mark
      {"\xc2\xa0\xc2\xad\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", R"x("\u{a0}\u{ad}\u{200b}\u{2028}\u{feff}")x"},
      // private use, noncharacter, a plane-16 private character
      {"\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", R"x("\u{e000}\u{ffff}\u{10ffff}")x"},
  };
  for (const auto& [text, debug] : cases) EXPECT_EQ(debug_string(text), debug);
}

TEST(Value, Accessors) {
  Value number(uint64_t{3});
  EXPECT_EQ(number.kind(), Value::Kind::Unsigned);
  EXPECT_EQ(number.as_unsigned(), 3u);
  EXPECT_FALSE(number.as_negative());
  EXPECT_FALSE(number.as_double());
  EXPECT_EQ(number.as_string(), nullptr);
  EXPECT_TRUE(Value().is_null());
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(uint64_t{1}), Value(1.0));
  EXPECT_EQ(Value(Object{{"a", Value(true)}}).find("a")->as_bool(), true);
}

}  // namespace
}  // namespace vorn::json
