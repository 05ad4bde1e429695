#pragma once
// Syntax errors of the JSON reader. Their texts reach control clients word for word inside
// bad-request replies, so they are fixed.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::json {

enum class ErrorCode {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  // Only for text that is not UTF-8 inside a string; the control socket never hands such text over.
  InvalidUnicodeCodePoint,
};

std::string_view error_text(ErrorCode code);

// `line` counts from 1; `column` is a byte count: the 1-based column of the byte at which reading
// stopped, or the length of the line when the text ended too early.
struct Error {
  ErrorCode code = ErrorCode::ExpectedSomeValue;
  size_t line = 1;
  size_t column = 0;

  std::string_view message() const { return error_text(code); }
  // "<message> at line <line> column <column>"
  std::string display() const;
};

}  // namespace vorn::json
