#include "common/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vorn::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t plain_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, plain_start, i - plain_start);
    plain_start = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
        break;
    }
  }
  out.append(text, plain_start, text.size() - plain_start);
  out += '"';
}

void write_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0.0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Scientific form without a precision gives the shortest round-trip digits: "-1.2345e+02".
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)ec;
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  size_t exponent_mark = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponent_mark);
  bool negative_exponent = scientific[exponent_mark + 1] == '-';
  int exponent = 0;
  for (char digit : scientific.substr(exponent_mark + 2)) exponent = exponent * 10 + (digit - '0');
  if (negative_exponent) exponent = -exponent;
  // The mantissa without its point: d1 d2 ... dn.
  char digit_buffer[20];
  size_t length = 0;
  digit_buffer[length++] = mantissa.front();
  for (char digit : mantissa.substr(std::min<size_t>(2, mantissa.size()))) digit_buffer[length++] = digit;
  std::string_view digits(digit_buffer, length);
  int digit_count = static_cast<int>(length);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= digit_count - 1) {
      out += digits;
      out.append(static_cast<size_t>(exponent - digit_count + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      out += digits.substr(0, static_cast<size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exponent + 1));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits.front();
  if (digit_count > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  write_unsigned(out, static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
}

std::string format_double(double number) {
  std::string out;
  write_double(out, number);
  return out;
}

void write_unsigned(std::string& out, uint64_t number) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  (void)ec;
  out.append(buffer, end);
}

void write_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += *value.as_bool() ? "true" : "false"; return;
    case Value::Kind::Unsigned: write_unsigned(out, *value.as_unsigned()); return;
    case Value::Kind::Negative: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value.as_negative());
      (void)ec;
      out.append(buffer, end);
      return;
    }
    case Value::Kind::Double: write_double(out, *value.as_double()); return;
    case Value::Kind::String: write_string(out, *value.as_string()); return;
    case Value::Kind::Array: {
      ArrayWriter array(out);
      for (const Value& element : *value.as_array()) write_value(array.element(), element);
      array.close();
      return;
    }
    case Value::Kind::Object: {
      ObjectWriter object(out);
      for (const Member& member : *value.as_object()) write_value(object.member(member.name), member.value);
      object.close();
      return;
    }
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

std::string& ObjectWriter::member(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  write_string(out_, name);
  out_ += ':';
  return out_;
}

void ObjectWriter::string_member(std::string_view name, std::string_view text) {
  write_string(member(name), text);
}

void ObjectWriter::bool_member(std::string_view name, bool flag) { member(name) += flag ? "true" : "false"; }

void ObjectWriter::unsigned_member(std::string_view name, uint64_t number) {
  write_unsigned(member(name), number);
}

void ObjectWriter::double_member(std::string_view name, double number) { write_double(member(name), number); }

void ObjectWriter::close() { out_ += '}'; }

ArrayWriter::ArrayWriter(std::string& out) : out_(out) { out_ += '['; }

std::string& ArrayWriter::element() {
  if (!first_) out_ += ',';
  first_ = false;
  return out_;
}

void ArrayWriter::close() { out_ += ']'; }

}  // namespace vorn::json
