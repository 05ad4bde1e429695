#pragma once
// The JSON reader (RFC 8259): one pass over the text, no backtracking. Whitespace is space, tab,
// CR and LF only; numbers without fraction or exponent stay integers when they fit 64 bits;
// objects and arrays nest at most MAX_DEPTH levels.
//
// `parse` reads a whole text. `Reader` is the cursor under it, open to callers that read an
// object member by member and need the byte offsets of what they read (the control socket's
// request decoder positions its own errors with them). A Reader is used by one thread.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/error.h"
#include "common/json/value.h"

namespace vorn::json {

// Levels of objects and arrays, the outermost included.
inline constexpr size_t MAX_DEPTH = 127;

// One value with optional whitespace around it and nothing else.
std::expected<Value, Error> parse(std::string_view text);

struct Position {
  size_t line = 1;
  size_t column = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace; the next byte, not consumed, or none at the end of the text.
  std::optional<char> skip_whitespace();
  // Consumes one byte; only after skip_whitespace has shown it.
  void advance() { ++index_; }
  size_t offset() const { return index_; }

  // Line and byte column of the text up to `offset`.
  Position position_at(size_t offset) const;
  // An error about the byte at the cursor: its 1-based column, or the text's length at the end.
  Error error_at_cursor(ErrorCode code) const;
  // An error about what was just consumed: the column is the number of bytes read so far.
  Error error_after(ErrorCode code) const;

  // Skips whitespace and reads one whole value.
  std::expected<Value, Error> read_value();

  // Member-by-member reading of an object: begin_object consumes the "{" that skip_whitespace
  // has shown; next_member_name gives the next name (`first` for the first call after
  // begin_object) or none once it has consumed the closing brace; read_colon precedes each value.
  std::expected<void, Error> begin_object();
  std::expected<std::optional<std::string>, Error> next_member_name(bool first);
  std::expected<void, Error> read_colon();

 private:
  std::expected<void, Error> read_ident(std::string_view rest);
  std::expected<Value, Error> read_number();
  // The cursor is just after the opening quote.
  std::expected<std::string, Error> read_string_body();
  std::expected<void, Error> read_escape(std::string& out);
  std::expected<uint16_t, Error> read_hex4();
  std::expected<Value, Error> read_array_body();
  std::expected<Value, Error> read_object_body();

  std::string_view text_;
  size_t index_ = 0;
  size_t depth_ = 0;
};

}  // namespace vorn::json
