#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::common {
namespace {

TEST(Utf8, Validity) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"ascii \x7f", true},
      {std::string(1, '\0'), true},
      {"\xc3\xa9", true},
      {"\xe2\x80\x94", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xc3", false},
      {"\xc1\xbf", false},              // overlong U+007F
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xe0\x9f\xbf", false},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},      // overlong U+FFFF
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xed\xbf\xbf", false},          // surrogate U+DFFF
      {"\xee\x80\x80", true},           // U+E000, just past the surrogates
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xf0\x9f\x98", false},          // cut short
      {"\xe2\x80", false},
      {"\xe2\x28\xa1", false},          // bad continuation
      {"a\xe2\x28\xa1", false},
      {"\xf0\x9f\x98\x28", false},      // bad last continuation
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace vorn::common
