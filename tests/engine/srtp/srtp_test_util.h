#pragma once
// Builders shared by the SRTP tests.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/bytes.h"

namespace vorn::engine::srtp::testing {

inline Bytes hex(std::string_view s) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i + 1 >= s.size()) break;
    out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

struct RtpFields {
  uint32_t ssrc = 0x11223344;
  uint16_t seq = 1;
  uint32_t timestamp = 1000;
  uint8_t csrc_count = 0;
  uint16_t extension_words = 0;  // a one-byte-header extension (0xBEDE) of this many words
  bool extension = false;
  size_t payload = 100;
};

inline Bytes rtp_packet(const RtpFields& s) {
  Bytes p;
  p.push_back(static_cast<uint8_t>(0x80 | (s.extension ? 0x10 : 0) | s.csrc_count));
  p.push_back(96);
  append_be16(p, s.seq);
  append_be32(p, s.timestamp);
  append_be32(p, s.ssrc);
  for (uint8_t i = 0; i < s.csrc_count; ++i) append_be32(p, 0xc0000000u + i);
  if (s.extension) {
    append_be16(p, 0xbede);
    append_be16(p, s.extension_words);
    for (uint16_t i = 0; i < s.extension_words; ++i) append_be32(p, 0x10aa0000u + i);
  }
  for (size_t i = 0; i < s.payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + s.seq));
  return p;
}

// A sender report with one report block and `extra_words` words of filler after it.
inline Bytes rtcp_packet(uint32_t ssrc, size_t extra_words = 3) {
  Bytes p;
  p.push_back(0x81);
  p.push_back(200);
  append_be16(p, static_cast<uint16_t>(12 + extra_words));  // words after the first, RFC 3550 §6.4.1
  append_be32(p, ssrc);
  for (int i = 0; i < 5; ++i) append_be32(p, 0x01010101u * static_cast<uint32_t>(i + 1));
  for (int i = 0; i < 6; ++i) append_be32(p, 0xa0a0a0a0u + static_cast<uint32_t>(i));
  for (size_t i = 0; i < extra_words; ++i) append_be32(p, 0xdeadbeef);
  return p;
}

}  // namespace vorn::engine::srtp::testing
