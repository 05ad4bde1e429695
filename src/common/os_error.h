#pragma once
// Operating-system errors in their display form, "{} (os error {})": the C library's text for
// the error number, then the number.
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace vorn::common {

inline std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace vorn::common

namespace vorn::common {

// The developer's rendering of an OS error: number, kind and message, e.g.
// Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }.
std::string os_error_debug(int error_number);

}  // namespace vorn::common
