#include "common/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json/reader.h"

namespace vorn::json {
namespace {

TEST(WriteDouble, Layout) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {0.0000015, "1.5e-6"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1.5e16, "-1.5e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {100.0, "100.0"},
      {2e20, "2e+20"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {83.25, "83.25"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(format_double(number), text) << text;
}

TEST(WriteDouble, ReadsBackExactly) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double number;
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number)) continue;
    std::string text = format_double(number);
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    std::optional<double> back = value->as_double();
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::memcmp(&*back, &number, sizeof number), 0) << text;
  }
}

TEST(WriteString, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"x("")x"},
      {"plain /slash", R"x("plain /slash")x"},
      {"\"\\", R"x("\"\\")x"},
      {"\b\t\n\f\r", R"x("\b\t\n\f\r")x"},
      {std::string("\0\x01\x1b\x1f", 4), R"x("\u0000\u0001\u001b\u001f")x"},
      {"a\tb\nc\xc3\xa9", "\"a\\tb\\nc\xc3\xa9\""},
      {"\x7f\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\x7f\xe2\x80\xa8\xf0\x9f\x98\x80\""},
  };
  for (const auto& [text, written] : cases) {
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, written);
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(*back->as_string(), text);
  }
}

TEST(WriteValue, RoundTrip) {
  const std::vector<std::string> texts = {
      "null",
      "true",
      "[]",
      "{}",
      R"x([0,18446744073709551615,-9223372036854775808,-0.0,1.5,1e+300,"x"])x",
      R"x({"a":{"b":[{"c":null}]},"a":false,"":""})x",
      R"x({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})x",
  };
  for (const std::string& text : texts) {
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_string(*value), text);
  }
}

TEST(ObjectWriter, SeparatesMembers) {
  std::string out;
  ObjectWriter object(out);
  EXPECT_FALSE(object.has_members());
  object.string_member("s", "v");
  EXPECT_TRUE(object.has_members());
  object.unsigned_member("u", 42);
  object.double_member("d", 0.25);
  ArrayWriter array(object.member("a"));
  array.element() += "1";
  array.element() += "2";
  array.close();
  object.close();
  EXPECT_EQ(out, R"x({"s":"v","u":42,"d":0.25,"a":[1,2]})x");
}

}  // namespace
}  // namespace vorn::json
