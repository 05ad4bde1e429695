// A data-channel text message as the SFU gets one: any bytes of any length, line feeds and
// invalid UTF-8 included (the control socket never hands such text over), through the
// signalling message reader and writer and the JSON code under them. Beyond not crashing:
// - a JSON error's line and column lie inside the message;
// - reading an object member by member (the Reader cursor) agrees with reading it whole, value
//   for value and error for error;
// - a message the signalling reader accepts is JSON, and written again it reads back the same;
// - both message forms written from the input's two halves, the writer's object and the
//   two-string array, read back to exactly those strings when both halves are UTF-8, and are
//   refused when one is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/utf8.h"
#include "sfu/signalling.h"

namespace {

using namespace vorn::json;
using vorn::common::is_valid_utf8;
using vorn::sfu::read_signalling_message;
using vorn::sfu::signalling_text;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_inside(const Error& error, std::string_view text) {
  const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  check(error.line >= 1 && error.line <= lines && error.column <= text.size());
  check(!error.display().empty());
}

// One whole value read as the message readers do: an object member by member, anything else
// whole, then nothing but whitespace.
std::expected<Value, Error> read_by_members(std::string_view text) {
  Reader reader(text);
  std::optional<char> next = reader.skip_whitespace();
  if (next != '{') {
    auto value = reader.read_value();
    if (value && reader.skip_whitespace()) return std::unexpected(reader.error_at_cursor(ErrorCode::TrailingCharacters));
    return value;
  }
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(begun.error());
  Object members;
  for (bool first = true;; first = false) {
    auto name = reader.next_member_name(first);
    if (!name) return std::unexpected(name.error());
    if (!*name) break;
    if (auto colon = reader.read_colon(); !colon) return std::unexpected(colon.error());
    auto value = reader.read_value();
    if (!value) return std::unexpected(value.error());
    members.push_back(Member{std::move(**name), std::move(*value)});
  }
  if (reader.skip_whitespace()) return std::unexpected(reader.error_at_cursor(ErrorCode::TrailingCharacters));
  return Value(std::move(members));
}

void check_reading(std::string_view text) {
  auto whole = parse(text);
  auto by_members = read_by_members(text);
  check(whole.has_value() == by_members.has_value());
  if (whole) {
    check(*whole == *by_members);
    std::string written = to_string(*whole);
    auto again = parse(written);
    check(again && *again == *whole);
  } else {
    check_inside(whole.error(), text);
    const Error& other = by_members.error();
    check(other.code == whole.error().code && other.line == whole.error().line &&
          other.column == whole.error().column);
  }
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void check_signalling(std::string_view text) {
  auto message = read_signalling_message(bytes_of(text));
  if (!message) return;
  check(parse(text).has_value());
  // A message without a type is written with an empty one, which reads back as given.
  const std::string written = signalling_text(message->type.value_or(""), message->sdp);
  auto again = read_signalling_message(bytes_of(written));
  check(again && again->type.value_or("") == message->type.value_or("") && again->sdp == message->sdp);
}

// Both halves written as a message of either form and read back.
void check_written(std::string_view type, std::string_view sdp) {
  const bool readable = is_valid_utf8(type) && is_valid_utf8(sdp);

  const std::string object_text = signalling_text(type, sdp);
  auto object_read = read_signalling_message(bytes_of(object_text));
  check(object_read.has_value() == readable);
  if (object_read) check(object_read->type == type && object_read->sdp == sdp);
  if (!readable) check(parse(object_text).error().code == ErrorCode::InvalidUnicodeCodePoint);

  std::string array_text;
  ArrayWriter array(array_text);
  write_string(array.element(), type);
  write_string(array.element(), sdp);
  array.close();
  auto array_read = read_signalling_message(bytes_of(array_text));
  check(array_read.has_value() == readable);
  if (array_read) check(array_read->type == type && array_read->sdp == sdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reading(text);
  check_signalling(text);
  check_written(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
