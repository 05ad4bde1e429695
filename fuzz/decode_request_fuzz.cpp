// Arbitrary bytes into the control request decoder and the generic JSON reader. Beyond not
// crashing: a parsed value written back must read back equal, and every error position must
// lie inside the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/utf8.h"
#include "control/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = vorn::json::parse(text);
  if (value) {
    std::string written = vorn::json::to_string(*value);
    auto again = vorn::json::parse(written);
    if (!again || !(*again == *value) || vorn::json::to_string(*again) != written) __builtin_trap();
  } else if (value.error().column > size) {
    __builtin_trap();
  }

  // The control connection hands over only valid UTF-8 lines without their line feed.
  if (!vorn::common::is_valid_utf8(text) || text.find('\n') != std::string_view::npos) return 0;
  auto request = vorn::control::decode_request(text);
  if (!request) {
    const vorn::control::DecodeError& error = request.error();
    if (error.line != 1 || error.column > size || error.message.empty()) __builtin_trap();
    (void)vorn::control::serialize_response(
        vorn::common::Response{0, false, {}, "bad request: " + error.display(), {}});
  }
  return 0;
}
