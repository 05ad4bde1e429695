#include "engine/rtp/rtp_writer.h"

#include "engine/rtp/rtp_packet.h"

namespace vorn::engine::rtp {

namespace {

constexpr size_t FIXED_HEADER_SIZE = 12;
constexpr size_t MAX_TWO_BYTE_VALUE = 255;

// The one-byte form (RFC 8285 §4.2) holds ids 1..14 with values of 1..16 bytes.
bool fits_one_byte(std::span<const HeaderExtension> extensions) {
  for (const auto& e : extensions) {
    if (e.id < 1 || e.id > 14 || e.value.empty() || e.value.size() > 16) return false;
  }
  return true;
}

size_t elements_size(std::span<const HeaderExtension> extensions, bool one_byte) {
  size_t size = 0;
  for (const auto& e : extensions) size += (one_byte ? 1 : 2) + e.value.size();
  return size;
}

size_t padded_to_words(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

size_t rtp_header_size(std::span<const HeaderExtension> extensions) {
  if (extensions.empty()) return FIXED_HEADER_SIZE;
  return FIXED_HEADER_SIZE + 4 + padded_to_words(elements_size(extensions, fits_one_byte(extensions)));
}

size_t write_rtp_header(std::span<uint8_t> out, const RtpHeader& header,
                        std::span<const HeaderExtension> extensions) {
  const bool one_byte = fits_one_byte(extensions);
  if (!one_byte) {
    for (const auto& e : extensions) {
      if (e.id == 0 || e.value.size() > MAX_TWO_BYTE_VALUE) return 0;
    }
  }
  const size_t size = rtp_header_size(extensions);
  const size_t words = (size - FIXED_HEADER_SIZE) / 4;
  if (out.size() < size || (words > 0 && words - 1 > 0xFFFF)) return 0;

  out[0] = static_cast<uint8_t>(0x80 | (extensions.empty() ? 0 : 0x10));
  out[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
  store_be16(out, 2, header.sequence);
  store_be32(out, 4, header.timestamp);
  store_be32(out, 8, header.ssrc);
  if (extensions.empty()) return size;

  store_be16(out, 12, one_byte ? ONE_BYTE_PROFILE : TWO_BYTE_PROFILE);
  store_be16(out, 14, static_cast<uint16_t>(words - 1));
  size_t at = 16;
  for (const auto& e : extensions) {
    if (one_byte) {
      out[at++] = static_cast<uint8_t>((e.id << 4) | (e.value.size() - 1));
    } else {
      out[at++] = e.id;
      out[at++] = static_cast<uint8_t>(e.value.size());
    }
    for (uint8_t b : e.value) out[at++] = b;
  }
  // Zero bytes are padding between elements in both forms.
  while (at < size) out[at++] = 0;
  return size;
}

}  // namespace vorn::engine::rtp
