#include "common/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/writer.h"

namespace vorn::json {
namespace {

struct ErrorCase {
  std::string text;
  std::string display;
};

std::string parse_error(std::string_view text) {
  auto value = parse(text);
  if (value) return "parsed " + to_string(*value);
  return value.error().display();
}

TEST(Parse, SyntaxErrors) {
  const std::vector<ErrorCase> cases = {
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"x({"a")x", "EOF while parsing an object at line 1 column 4"},
      {R"x({"a":1)x", "EOF while parsing an object at line 1 column 6"},
      {R"x("abc)x", "EOF while parsing a string at line 1 column 4"},
      {R"x("a\)x", "EOF while parsing a string at line 1 column 3"},
      {R"x("\u12")x", "EOF while parsing a string at line 1 column 6"},
      {R"x("\ud800)x", "EOF while parsing a string at line 1 column 7"},
      {R"x("\ud800\)x", "EOF while parsing a string at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r", "EOF while parsing a value at line 1 column 3"},
      {R"x({"a":)x", "EOF while parsing a value at line 1 column 5"},
      {R"x({"a":1,)x", "EOF while parsing a value at line 1 column 7"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {R"x({"a" 1})x", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"x({"a":1 "b":2})x", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\f1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"[\xc2\xa0]", "expected value at line 1 column 2"},
      {R"x("\a")x", "invalid escape at line 1 column 3"},
      {R"x("\U0041")x", "invalid escape at line 1 column 3"},
      {R"x("\u00g1x")x", "invalid escape at line 1 column 7"},
      {R"x("\u12"x")x", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"-.5", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+-2", "invalid number at line 1 column 4"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1.8e308", "number out of range at line 1 column 8"},
      {"[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"x("\udc00")x", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"x("\ud800\u0041")x", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"x("\ud800\ud800")x", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"x("\ud800x")x", "unexpected end of hex escape at line 1 column 8"},
      {R"x("\ud800\n")x", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {R"x({"a":1,})x", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":\n  x}", "expected value at line 2 column 3"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c.text), c.display) << c.text;
}

TEST(Parse, NestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(MAX_DEPTH)));
  EXPECT_EQ(parse_error(nested(MAX_DEPTH + 1)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (size_t i = 0; i < MAX_DEPTH; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(MAX_DEPTH, '}')));
  EXPECT_EQ(parse_error(objects + "{}" + std::string(MAX_DEPTH, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(5 * MAX_DEPTH + 1));
  // Depth returns to zero after each closed container.
  std::string siblings = "[" + nested(MAX_DEPTH - 1) + "," + nested(MAX_DEPTH - 1) + "]";
  EXPECT_TRUE(parse(siblings));
}

TEST(Parse, Numbers) {
  struct Case {
    std::string text;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"0", Value(uint64_t{0})},
      {"18446744073709551615", Value(uint64_t{18446744073709551615u})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value::negative(-1)},
      {"-9223372036854775808", Value::negative(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-18446744073709551616", Value(-18446744073709551616.0)},
      {"-0", Value(-0.0)},
      {"0.0", Value(0.0)},
      {"-0.0", Value(-0.0)},
      {"1.5", Value(1.5)},
      {"1E2", Value(100.0)},
      {"1e-2", Value(0.01)},
      {"2.5e+3", Value(2500.0)},
      {"0.1", Value(0.1)},
      {"5e-324", Value(5e-324)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0e99999999999", Value(0.0)},
      {"0." + std::string(500, '0') + "1e400", Value(1e-101)},
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().display();
    EXPECT_EQ(*value, c.expected) << c.text << " read as " << to_string(*value);
  }
}

TEST(Parse, Strings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"x("")x", ""},
      {R"x("\"\\\/\b\f\n\r\t")x", "\"\\/\b\f\n\r\t"},
      {R"x("\u0041\u00e9\u00E9\u20ac")x", "A\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"x("\ud83d\ude00")x", "\xf0\x9f\x98\x80"},
      {R"x("\uDBFF\uDFFF")x", "\xf4\x8f\xbf\xbf"},
      {R"x("\u0000")x", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \x7f /\"", "caf\xc3\xa9 \x7f /"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse(text);
    ASSERT_TRUE(value) << text << ": " << value.error().display();
    ASSERT_NE(value->as_string(), nullptr) << text;
    EXPECT_EQ(*value->as_string(), expected) << text;
  }
}

TEST(Parse, ObjectsKeepOrderAndRepeatedNames) {
  auto value = parse(R"x( { "b" : [ 1 , true , null ] , "a" : {} , "b" : "x" } )x");
  ASSERT_TRUE(value);
  const Object* members = value->as_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "b");
  EXPECT_EQ((*members)[1].name, "a");
  EXPECT_EQ((*members)[2].name, "b");
  EXPECT_EQ((*members)[0].value, Value(Array{Value(uint64_t{1}), Value(true), Value(nullptr)}));
  EXPECT_EQ(value->find("b"), &(*members)[0].value);
  EXPECT_EQ(value->find("c"), nullptr);
  EXPECT_EQ(to_string(*value), R"x({"b":[1,true,null],"a":{},"b":"x"})x");
}

TEST(Reader, MemberByMember) {
  std::string_view text = R"x({"a" : 1, "b":[2]} )x";
  Reader reader(text);
  ASSERT_EQ(reader.skip_whitespace(), '{');
  ASSERT_TRUE(reader.begin_object());
  auto name = reader.next_member_name(true);
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "a");
  EXPECT_EQ(reader.offset(), 4u);
  ASSERT_TRUE(reader.read_colon());
  EXPECT_EQ(reader.read_value(), Value(uint64_t{1}));
  name = reader.next_member_name(false);
  ASSERT_TRUE(name && *name);
  ASSERT_TRUE(reader.read_colon());
  EXPECT_EQ(reader.read_value(), Value(Array{Value(uint64_t{2})}));
  name = reader.next_member_name(false);
  ASSERT_TRUE(name);
  EXPECT_FALSE(*name);
  EXPECT_EQ(reader.offset(), 18u);
  EXPECT_FALSE(reader.skip_whitespace());
}

}  // namespace
}  // namespace vorn::json
