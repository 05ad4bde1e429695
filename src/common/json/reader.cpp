#include "common/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/utf8.h"

namespace vorn::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// For a number the double conversion called out of range: whether its magnitude is at least 1,
// so that it overflowed rather than fell below the smallest subnormal.
bool is_large_magnitude(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  size_t mark = number.find_first_of("eE");
  int64_t exponent = 0;
  if (mark != std::string_view::npos) {
    std::string_view digits = number.substr(mark + 1);
    bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    for (char digit : digits) exponent = std::min<int64_t>(exponent * 10 + (digit - '0'), 1'000'000'000'000);
    if (negative) exponent = -exponent;
    number = number.substr(0, mark);
  }
  size_t point = number.find('.');
  std::string_view integer = number.substr(0, point);
  if (integer != "0") return static_cast<int64_t>(integer.size()) - 1 + exponent >= 0;
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  size_t first_nonzero = fraction.find_first_not_of('0');
  if (first_nonzero == std::string_view::npos) return false;
  return -static_cast<int64_t>(first_nonzero) - 1 + exponent >= 0;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (reader.skip_whitespace()) return std::unexpected(reader.error_at_cursor(ErrorCode::TrailingCharacters));
  return value;
}

std::optional<char> Reader::skip_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

Position Reader::position_at(size_t offset) const {
  std::string_view before = text_.substr(0, offset);
  size_t last_feed = before.rfind('\n');
  size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  size_t feeds = static_cast<size_t>(
      std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(line_start), '\n'));
  return Position{1 + feeds, offset - line_start};
}

Error Reader::error_at_cursor(ErrorCode code) const {
  Position position = position_at(std::min(text_.size(), index_ + 1));
  return Error{code, position.line, position.column};
}

Error Reader::error_after(ErrorCode code) const {
  Position position = position_at(index_);
  return Error{code, position.line, position.column};
}

std::expected<Value, Error> Reader::read_value() {
  std::optional<char> next = skip_whitespace();
  if (!next) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingValue));
  switch (*next) {
    case 'n':
      ++index_;
      if (auto ident = read_ident("ull"); !ident) return std::unexpected(ident.error());
      return Value(nullptr);
    case 't':
      ++index_;
      if (auto ident = read_ident("rue"); !ident) return std::unexpected(ident.error());
      return Value(true);
    case 'f':
      ++index_;
      if (auto ident = read_ident("alse"); !ident) return std::unexpected(ident.error());
      return Value(false);
    case '"': {
      ++index_;
      auto text = read_string_body();
      if (!text) return std::unexpected(text.error());
      return Value(std::move(*text));
    }
    case '[':
      if (depth_ == MAX_DEPTH) return std::unexpected(error_at_cursor(ErrorCode::RecursionLimitExceeded));
      ++index_;
      ++depth_;
      return read_array_body();
    case '{':
      if (auto begun = begin_object(); !begun) return std::unexpected(begun.error());
      return read_object_body();
    default:
      if (*next == '-' || is_digit(*next)) return read_number();
      return std::unexpected(error_at_cursor(ErrorCode::ExpectedSomeValue));
  }
}

std::expected<void, Error> Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == text_.size()) return std::unexpected(error_after(ErrorCode::EofWhileParsingValue));
    if (text_[index_++] != expected) return std::unexpected(error_after(ErrorCode::ExpectedSomeIdent));
  }
  return {};
}

std::expected<Value, Error> Reader::read_number() {
  size_t start = index_;
  bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ == text_.size()) return std::unexpected(error_after(ErrorCode::EofWhileParsingValue));
  char lead = text_[index_++];
  if (lead == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) {
      return std::unexpected(error_at_cursor(ErrorCode::InvalidNumber));
    }
  } else if (is_digit(lead)) {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    return std::unexpected(error_after(ErrorCode::InvalidNumber));
  }
  size_t integer_end = index_;
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    is_float = true;
    if (index_ == text_.size()) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingValue));
    if (!is_digit(text_[index_])) return std::unexpected(error_at_cursor(ErrorCode::InvalidNumber));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    is_float = true;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ == text_.size()) return std::unexpected(error_after(ErrorCode::EofWhileParsingValue));
    if (!is_digit(text_[index_++])) return std::unexpected(error_after(ErrorCode::InvalidNumber));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }

  if (!is_float) {
    uint64_t magnitude = 0;
    bool fits = true;
    for (size_t i = start + (negative ? 1 : 0); i < integer_end && fits; ++i) {
      uint64_t digit = static_cast<uint64_t>(text_[i] - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) {
        fits = false;
      } else {
        magnitude = magnitude * 10 + digit;
      }
    }
    if (fits && !negative) return Value(magnitude);
    // "-0" has no integer form and is the double -0.0.
    if (fits && negative && magnitude == 0) return Value(-0.0);
    if (fits && negative && magnitude <= (uint64_t{1} << 63)) {
      return Value::negative(static_cast<int64_t>(0 - magnitude));
    }
  }

  std::string_view number = text_.substr(start, index_ - start);
  double result = 0.0;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), result, std::chars_format::general);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    if (is_large_magnitude(number)) return std::unexpected(error_after(ErrorCode::NumberOutOfRange));
    result = negative ? -0.0 : 0.0;
  }
  return Value(result);
}

std::expected<std::string, Error> Reader::read_string_body() {
  std::string out;
  size_t plain_start = index_;
  bool non_ascii = false;
  for (;;) {
    while (index_ < text_.size()) {
      unsigned char byte = static_cast<unsigned char>(text_[index_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) break;
      non_ascii |= byte >= 0x80;
      ++index_;
    }
    if (index_ == text_.size()) return std::unexpected(error_after(ErrorCode::EofWhileParsingString));
    char stop = text_[index_];
    out.append(text_.substr(plain_start, index_ - plain_start));
    ++index_;
    if (stop == '"') {
      if (non_ascii && !common::is_valid_utf8(out))
        return std::unexpected(error_after(ErrorCode::InvalidUnicodeCodePoint));
      return out;
    }
    if (stop != '\\') return std::unexpected(error_after(ErrorCode::ControlCharacterWhileParsingString));
    if (auto escape = read_escape(out); !escape) return std::unexpected(escape.error());
    plain_start = index_;
  }
}

std::expected<void, Error> Reader::read_escape(std::string& out) {
  if (index_ == text_.size()) return std::unexpected(error_after(ErrorCode::EofWhileParsingString));
  switch (text_[index_++]) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_after(ErrorCode::InvalidEscape));
  }
  auto unit = read_hex4();
  if (!unit) return std::unexpected(unit.error());
  if (*unit >= 0xDC00 && *unit <= 0xDFFF)
    return std::unexpected(error_after(ErrorCode::LoneLeadingSurrogateInHexEscape));
  if (*unit < 0xD800 || *unit > 0xDBFF) {
    append_utf8(out, *unit);
    return {};
  }
  // A leading surrogate must be followed at once by a \u escape holding a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ == text_.size()) return std::unexpected(error_after(ErrorCode::EofWhileParsingString));
    if (text_[index_++] != expected) return std::unexpected(error_after(ErrorCode::UnexpectedEndOfHexEscape));
  }
  auto trailing = read_hex4();
  if (!trailing) return std::unexpected(trailing.error());
  if (*trailing < 0xDC00 || *trailing > 0xDFFF) {
    return std::unexpected(error_after(ErrorCode::LoneLeadingSurrogateInHexEscape));
  }
  append_utf8(out, 0x10000 + ((static_cast<uint32_t>(*unit) - 0xD800) << 10) + (*trailing - 0xDC00u));
  return {};
}

std::expected<uint16_t, Error> Reader::read_hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error_after(ErrorCode::EofWhileParsingString));
  }
  int unit = 0;
  bool valid = true;
  for (size_t i = 0; i < 4; ++i) {
    int digit = hex_value(text_[index_ + i]);
    valid &= digit >= 0;
    unit = (unit << 4) | (digit & 0xF);
  }
  // A malformed escape is reported at its fourth character.
  index_ += 4;
  if (!valid) return std::unexpected(error_after(ErrorCode::InvalidEscape));
  return static_cast<uint16_t>(unit);
}

std::expected<Value, Error> Reader::read_array_body() {
  Array elements;
  bool first = true;
  for (;;) {
    std::optional<char> next = skip_whitespace();
    if (!next) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingList));
    if (*next == ']') {
      ++index_;
      --depth_;
      return Value(std::move(elements));
    }
    if (*next == ',' && !first) {
      ++index_;
      next = skip_whitespace();
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(error_at_cursor(ErrorCode::ExpectedListCommaOrEnd));
    }
    if (!next) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingValue));
    if (*next == ']') return std::unexpected(error_at_cursor(ErrorCode::TrailingComma));
    auto element = read_value();
    if (!element) return std::unexpected(element.error());
    elements.push_back(std::move(*element));
  }
}

std::expected<void, Error> Reader::begin_object() {
  if (depth_ == MAX_DEPTH) return std::unexpected(error_at_cursor(ErrorCode::RecursionLimitExceeded));
  ++index_;
  ++depth_;
  return {};
}

std::expected<std::optional<std::string>, Error> Reader::next_member_name(bool first) {
  std::optional<char> next = skip_whitespace();
  if (!next) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingObject));
  if (*next == '}') {
    ++index_;
    --depth_;
    return std::optional<std::string>();
  }
  if (*next == ',' && !first) {
    ++index_;
    next = skip_whitespace();
  } else if (!first) {
    return std::unexpected(error_at_cursor(ErrorCode::ExpectedObjectCommaOrEnd));
  }
  if (!next) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingValue));
  if (*next == '}') return std::unexpected(error_at_cursor(ErrorCode::TrailingComma));
  if (*next != '"') return std::unexpected(error_at_cursor(ErrorCode::KeyMustBeAString));
  ++index_;
  auto name = read_string_body();
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(std::move(*name));
}

std::expected<void, Error> Reader::read_colon() {
  std::optional<char> next = skip_whitespace();
  if (!next) return std::unexpected(error_at_cursor(ErrorCode::EofWhileParsingObject));
  if (*next != ':') return std::unexpected(error_at_cursor(ErrorCode::ExpectedColon));
  ++index_;
  return {};
}

std::expected<Value, Error> Reader::read_object_body() {
  Object members;
  for (bool first = true;; first = false) {
    auto name = next_member_name(first);
    if (!name) return std::unexpected(name.error());
    if (!*name) return Value(std::move(members));
    if (auto colon = read_colon(); !colon) return std::unexpected(colon.error());
    auto value = read_value();
    if (!value) return std::unexpected(value.error());
    members.push_back(Member{std::move(**name), std::move(*value)});
  }
}

}  // namespace vorn::json
