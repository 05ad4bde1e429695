#pragma once
// The control socket's wire format: one JSON text per line. Pure functions, no state.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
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

// The second stage of decode_request: the command from the request object's members other than
// `id`, in line order. Its errors carry no position of their own (column 0); decode_request
// places them just after the object's closing brace.
std::expected<common::Command, DecodeError> deserialize_command(std::vector<json::Member> members);

// The error for a `cmd` string that names no command.
DecodeError command_unknown_variant(std::string_view name);

// Member numbers of add_peer: room 0, peer 1, offer 2, record 3, anything else 4 (ignored).
size_t add_peer_field_id(std::string_view name);

// Compact JSON, no line terminator. Never fails.
std::string serialize_response(const common::Response& response);
std::string serialize_notice(const common::Notice& notice);

// Appends the member "seconds" (null when not finite) to an object being written.
void write_seconds_field(json::ObjectWriter& object, double seconds);

}  // namespace vorn::control
