// Temporary stand-ins for the RTP writer and view and the packetizer factory, which land in
// their own libraries; remove this file when they do.
#include <cstring>

#include "engine/codec/packetizer.h"
#include "engine/rtp/rtp_packet.h"
#include "engine/rtp/rtp_writer.h"

namespace vorn::engine::rtp {

namespace {

// The one-byte form packs a 4-bit id and the length minus one into a byte, hence ids 1 to 14 and
// values of 1 to 16 bytes. One element outside that range puts the whole block into the two-byte
// form.
bool one_byte_form(std::span<const HeaderExtension> extensions) {
  for (const HeaderExtension& e : extensions) {
    if (e.id < 1 || e.id > 14 || e.value.empty() || e.value.size() > 16) return false;
  }
  return true;
}

// Four bytes of block header, then the elements padded to a multiple of four. Values of 2, 3 and 2
// bytes in the one-byte form take 3 + 4 + 3 = 10, padded to 12, so 16 in total.
size_t extension_bytes(std::span<const HeaderExtension> extensions) {
  if (extensions.empty()) return 0;
  const bool one = one_byte_form(extensions);
  size_t body = 0;
  for (const HeaderExtension& e : extensions) body += (one ? 1 : 2) + e.value.size();
  return 4 + (body + 3) / 4 * 4;
}

}  // namespace

size_t rtp_header_size(std::span<const HeaderExtension> extensions) { return 12 + extension_bytes(extensions); }

// Returns 0 if the buffer is too small or an element cannot be encoded. Both checks come before
// the first store, so a refusal leaves the buffer untouched.
size_t write_rtp_header(std::span<uint8_t> out, const RtpHeader& header, std::span<const HeaderExtension> extensions) {
  const size_t size = rtp_header_size(extensions);
  if (out.size() < size) return 0;
  const bool one = one_byte_form(extensions);
  for (const HeaderExtension& e : extensions) {
    if (e.id == 0 || e.value.size() > 255 || (one && e.id == 15)) return 0;
  }
  out[0] = static_cast<uint8_t>(0x80 | (extensions.empty() ? 0 : 0x10));
  out[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
  store_be16(out, 2, header.sequence);
  store_be32(out, 4, header.timestamp);
  store_be32(out, 8, header.ssrc);
  if (extensions.empty()) return size;
  store_be16(out, 12, one ? ONE_BYTE_PROFILE : TWO_BYTE_PROFILE);
  // The length counts 32-bit words after the block's own four bytes: a 28-byte header gives (28 -
  // 16) / 4 = 3.
  store_be16(out, 14, static_cast<uint16_t>((size - 16) / 4));
  size_t at = 16;
  for (const HeaderExtension& e : extensions) {
    if (one) {
      out[at++] = static_cast<uint8_t>(e.id << 4 | (e.value.size() - 1));
    } else {
      out[at++] = e.id;
      out[at++] = static_cast<uint8_t>(e.value.size());
    }
    std::memcpy(&out[at], e.value.data(), e.value.size());
    at += e.value.size();
  }
  while (at < size) out[at++] = 0;
  return size;
}

// The view's spans point into the packet, which must outlive it. Each length field is checked
// against the bytes present before it is used.
std::optional<RtpPacketView> RtpPacketView::parse(ByteView packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  RtpPacketView view;
  view.marker = (packet[1] & 0x80) != 0;
  view.payload_type = packet[1] & 0x7F;
  view.sequence = load_be16(packet, 2);
  view.timestamp = load_be32(packet, 4);
  view.ssrc = load_be32(packet, 8);
  view.csrc_count = packet[0] & 0x0F;
  size_t at = 12 + 4 * size_t{view.csrc_count};
  if (packet.size() < at) return std::nullopt;
  if (packet[0] & 0x10) {
    if (packet.size() < at + 4) return std::nullopt;
    view.extension_profile = load_be16(packet, at);
    const size_t words = load_be16(packet, at + 2);
    if (packet.size() < at + 4 + 4 * words) return std::nullopt;
    view.extension_data = packet.subspan(at + 4, 4 * words);
    at += 4 + 4 * words;
  }
  size_t end = packet.size();
  if (packet[0] & 0x20) {
    const uint8_t padding = packet.back();
    // The last byte counts the padding, itself included, so it can be neither zero nor more than
    // what follows the header.
    if (padding == 0 || padding > end - at) return std::nullopt;
    end -= padding;
  }
  view.header_size = at;
  view.payload = packet.subspan(at, end - at);
  return view;
}

// Walks the elements in order and returns the first match; a malformed element ends the search
// with nothing.
std::optional<ByteView> RtpPacketView::extension(uint8_t id) const {
  const bool one = extension_profile == ONE_BYTE_PROFILE;
  // The low four bits of the two-byte profile are free for the application and are masked out.
  if (!one && (extension_profile & 0xFFF0) != TWO_BYTE_PROFILE) return std::nullopt;
  size_t at = 0;
  while (at < extension_data.size()) {
    // A zero byte is padding and has no length byte after it.
    if (extension_data[at] == 0) {
      ++at;
      continue;
    }
    uint8_t element_id;
    size_t length;
    if (one) {
      element_id = extension_data[at] >> 4;
      // Id 15 is reserved in the one-byte form and stops the walk.
      if (element_id == 15) return std::nullopt;
      length = (extension_data[at] & 0x0F) + 1u;
      at += 1;
    } else {
      if (at + 2 > extension_data.size()) return std::nullopt;
      element_id = extension_data[at];
      length = extension_data[at + 1];
      at += 2;
    }
    if (at + length > extension_data.size()) return std::nullopt;
    if (element_id == id) return extension_data.subspan(at, length);
    at += length;
  }
  return std::nullopt;
}

}  // namespace vorn::engine::rtp

namespace vorn::engine::codec {

// Offers no packetizer for any codec; Harness passes its own factory to the stream instead.
std::unique_ptr<Packetizer> make_packetizer(const CodecParams&) { return nullptr; }

}  // namespace vorn::engine::codec
