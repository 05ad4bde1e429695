#pragma once
// The compact JSON writer: no whitespace, strings escaped only where JSON requires it, doubles
// in their shortest round-trip digits. Writing never fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace vorn::json {

// Quoted; escapes `"` `\` \b \t \n \f \r and other bytes below 0x20 as \u00xx (lower case).
// Everything else, the slash and non-ASCII included, is copied unchanged.
void write_string(std::string& out, std::string_view text);

// Shortest digits that read back as the same double, plain from 1e-5 to below 1e16
// (always with a fraction: 1.0, 0.00001, 1000000000000000.0), otherwise with an exponent
// (1e+16, 1.5e-6, 5e-324). Zero is 0.0 or -0.0; NaN and the infinities are null.
void write_double(std::string& out, double number);
std::string format_double(double number);

void write_unsigned(std::string& out, uint64_t number);
void write_value(std::string& out, const Value& value);
std::string to_string(const Value& value);

// Writes one object member by member; the opening brace goes out on construction.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator, the name and the colon; the caller appends the value to the
  // returned text at once.
  std::string& member(std::string_view name);
  void string_member(std::string_view name, std::string_view text);
  void bool_member(std::string_view name, bool flag);
  void unsigned_member(std::string_view name, uint64_t number);
  void double_member(std::string_view name, double number);

  bool has_members() const { return !first_; }
  // Appends the closing brace; nothing may be written through this writer afterwards.
  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out);
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  // Writes the separator; the caller appends the element to the returned text at once.
  std::string& element();
  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace vorn::json
