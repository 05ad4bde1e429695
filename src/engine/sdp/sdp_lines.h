#pragma once
// The line structure of an SDP text (RFC 8866 §5): a session part, then one part per "m=" line.
// This layer knows the syntax only; what the attributes mean is read by the typed parsers in
// attributes.h and by engine/sdp/session_description.cpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::engine::sdp {

// "a=name:value" or the flag form "a=name".
struct Attribute {
  std::string name;
  std::string value;
  bool has_value = false;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct RawMedia {
  std::string media;  // "audio", "video", "application", or anything else
  uint16_t port = 0;
  std::optional<uint16_t> port_count;  // "9/2"
  std::string protocol;                // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;
  std::optional<std::string> connection;  // the c= value
  std::vector<Attribute> attributes;
  size_t line = 0;  // 1-based line number of the m= line, for error texts
};

struct RawSession {
  std::optional<std::string> origin;  // the o= value, unparsed
  std::optional<std::string> session_name;
  std::vector<Attribute> attributes;
  std::vector<RawMedia> media;
};

// Splits on LF with an optional CR before it. Fails (with a reason) when the first line is not
// "v=0", when a line is not "<letter>=<value>", or when an m= line is malformed. Blank lines are
// skipped; line types this layer does not use (i=, u=, e=, p=, b=, z=, k=, r=, t=) are accepted
// and dropped.
std::expected<RawSession, std::string> parse_lines(std::string_view text);

// Splits on single spaces, dropping empty fields (so runs of spaces count as one).
std::vector<std::string_view> split_fields(std::string_view text);

// Decimal without sign; none on any other character or overflow of T.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (~0ULL - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > static_cast<unsigned long long>(static_cast<T>(~T{0}))) return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace vorn::engine::sdp
