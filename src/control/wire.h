#pragma once
// The control socket's wire format: one JSON text per line. Pure functions, no state.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/messages.h"

namespace vorn::control {

struct DecodeError {
  std::string message;
  size_t line = 1;
  size_t column = 0;
  // "<message> at line <line> column <column>"
  std::string display() const;
};

// `line` is valid UTF-8 without its line terminator, untrimmed.
std::expected<common::Request, DecodeError> decode_request(std::string_view line);

// Compact JSON, no line terminator. Never fails.
std::string serialize_response(const common::Response& response);
std::string serialize_notice(const common::Notice& notice);

}  // namespace vorn::control
