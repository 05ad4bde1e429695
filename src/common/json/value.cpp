#include "common/json/value.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "common/json/writer.h"

namespace vorn::json {

std::optional<bool> Value::as_bool() const {
  if (const bool* flag = std::get_if<bool>(&storage_)) return *flag;
  return std::nullopt;
}

std::optional<uint64_t> Value::as_unsigned() const {
  if (const uint64_t* number = std::get_if<uint64_t>(&storage_)) return *number;
  return std::nullopt;
}

std::optional<int64_t> Value::as_negative() const {
  if (const int64_t* number = std::get_if<int64_t>(&storage_)) return *number;
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const double* number = std::get_if<double>(&storage_)) return *number;
  return std::nullopt;
}

const Value* Value::find(std::string_view name) const {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const Member& member : *members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

bool operator==(const Value& left, const Value& right) {
  if (left.kind() != right.kind()) return false;
  // -0.0 and 0.0 are written differently, so they are different values here.
  if (left.kind() == Value::Kind::Double) {
    double a = *left.as_double();
    double b = *right.as_double();
    return a == b && std::signbit(a) == std::signbit(b);
  }
  return left.storage_ == right.storage_;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", *value.as_unsigned());
    case Value::Kind::Negative: return fmt::format("integer `{}`", *value.as_negative());
    case Value::Kind::Double: {
      std::string text = "floating point `";
      write_double(text, *value.as_double());
      text += '`';
      return text;
    }
    case Value::Kind::String: return "string " + debug_string(*value.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "null";
}

namespace {

// Decodes one UTF-8 sequence at `text[index]`, which the caller knows to be valid.
char32_t decode_utf8(std::string_view text, size_t& index) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(index);
  if (lead < 0x80) {
    index += 1;
    return lead;
  }
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (index + length > text.size()) {
    index = text.size();
    return 0xFFFD;
  }
  char32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (byte(index + i) & 0x3F);
  index += length;
  return code;
}

bool is_printable(char32_t code) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Control characters, spaces other than U+0020, format characters, line and paragraph
  // separators and private-use planes: invisible or ambiguous in a log line or an error reply.
  static constexpr Range HIDDEN[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((code & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : HIDDEN) {
    if (code < range.first) return true;
    if (code <= range.last) return false;
  }
  return true;
}

}  // namespace

std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t index = 0;
  while (index < text.size()) {
    size_t start = index;
    char32_t code = decode_utf8(text, index);
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_printable(code)) {
      out.append(text.substr(start, index - start));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(code));
    }
  }
  out += '"';
  return out;
}

}  // namespace vorn::json
