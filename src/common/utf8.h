#pragma once
// UTF-8 validation for the command line's arguments, the control socket's lines and JSON strings.
#include <string_view>

namespace vorn::common {

// RFC 3629 UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace vorn::common
