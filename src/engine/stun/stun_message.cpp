#include "engine/stun/stun_message.h"

#include <zlib.h>

#include <algorithm>

namespace vorn::engine::stun {
namespace {

// FINGERPRINT's CRC-32 is ISO 3309's, the one zlib computes. A STUN message fits in 16 bits of
// length, so zlib's uInt never truncates it.
uint32_t crc32_of(ByteView bytes) {
  return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

constexpr size_t padded(size_t length) { return (length + 3u) & ~size_t{3}; }

constexpr uint8_t FAMILY_IPV4 = 0x01;
constexpr uint8_t FAMILY_IPV6 = 0x02;

std::optional<uint64_t> read_u64(const StunMessageView& m, uint16_t type) {
  auto a = m.find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return load_be64(a->value, 0);
}

}  // namespace

uint16_t message_type(StunClass cls, uint16_t method) {
  const uint16_t c = static_cast<uint16_t>(cls);
  // M11..M7 C1 M6..M4 C0 M3..M0
  return static_cast<uint16_t>(((method & 0x0F80) << 2) | ((method & 0x0070) << 1) | (method & 0x000F) |
                               ((c & 0x2) << 7) | ((c & 0x1) << 4));
}

std::optional<StunMessageView> StunMessageView::parse(ByteView datagram) {
  auto frame = parse_stun_frame(datagram);
  if (!frame) return std::nullopt;
  return from_frame(datagram, *frame);
}

StunMessageView StunMessageView::from_frame(ByteView datagram, const StunFrame& frame) {
  StunMessageView view;
  view.bytes_ = datagram;
  view.integrity_offset_ = frame.integrity_offset;
  view.fingerprint_offset_ = frame.fingerprint_offset;
  return view;
}

StunClass StunMessageView::message_class() const {
  const uint16_t t = message_type();
  return static_cast<StunClass>(((t >> 7) & 0x2) | ((t >> 4) & 0x1));
}

uint16_t StunMessageView::method() const {
  const uint16_t t = message_type();
  return static_cast<uint16_t>(((t >> 2) & 0x0F80) | ((t >> 1) & 0x0070) | (t & 0x000F));
}

bool StunMessageView::is_binding_request() const {
  return message_type() == stun::message_type(StunClass::Request, METHOD_BINDING);
}

TransactionId StunMessageView::transaction_id_copy() const {
  TransactionId id;
  std::copy_n(bytes_.begin() + 8, 12, id.begin());
  return id;
}

std::optional<StunAttribute> StunMessageView::find(uint16_t type) const {
  for (size_t at = HEADER_SIZE; at < bytes_.size();) {
    const uint16_t t = load_be16(bytes_, at);
    const uint16_t length = load_be16(bytes_, at + 2);
    if (t == type) return StunAttribute{t, bytes_.subspan(at + 4, length), at};
    if (t == attr::MESSAGE_INTEGRITY) {
      if (type == attr::FINGERPRINT && fingerprint_offset_ != 0) {
        return StunAttribute{type, bytes_.subspan(fingerprint_offset_ + 4u, 4), fingerprint_offset_};
      }
      return std::nullopt;
    }
    at += 4 + padded(length);
  }
  return std::nullopt;
}

std::optional<std::string_view> StunMessageView::username() const {
  auto a = find(attr::USERNAME);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> StunMessageView::priority() const {
  auto a = find(attr::PRIORITY);
  if (!a || a->value.size() != 4) return std::nullopt;
  return load_be32(a->value, 0);
}

std::optional<uint64_t> StunMessageView::ice_controlling() const {
  return read_u64(*this, attr::ICE_CONTROLLING);
}

std::optional<uint64_t> StunMessageView::ice_controlled() const {
  return read_u64(*this, attr::ICE_CONTROLLED);
}

// RFC 8489 §14.2:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0 0 0 0 0 0 0|    Family     |         X-Port                |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                X-Address (32 bits or 128 bits)                |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
std::optional<SocketAddr> StunMessageView::xor_mapped_address() const {
  auto a = find(attr::XOR_MAPPED_ADDRESS);
  if (!a || a->value.size() < 4) return std::nullopt;
  const ByteView v = a->value;
  const uint16_t port = static_cast<uint16_t>(load_be16(v, 2) ^ (MAGIC_COOKIE >> 16));
  // Cookie then transaction id: the 16-byte XOR pad for IPv6, its first 4 bytes for IPv4.
  const ByteView pad = bytes_.subspan(4, 16);
  if (v[1] == FAMILY_IPV4 && v.size() == 8) {
    std::array<uint8_t, 4> o;
    for (size_t i = 0; i < 4; ++i) o[i] = v[4 + i] ^ pad[i];
    return SocketAddr{IpAddr::v4(o), port};
  }
  if (v[1] == FAMILY_IPV6 && v.size() == 20) {
    std::array<uint8_t, 16> o;
    for (size_t i = 0; i < 16; ++i) o[i] = v[4 + i] ^ pad[i];
    return SocketAddr{IpAddr::v6(o), port};
  }
  return std::nullopt;
}

// RFC 8489 §14.8:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Reserved, should be 0         |Class|     Number    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Reason Phrase (variable)                                ..
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
std::optional<StunErrorCode> StunMessageView::error_code() const {
  auto a = find(attr::ERROR_CODE);
  if (!a || a->value.size() < 4) return std::nullopt;
  const unsigned cls = a->value[2] & 0x07;
  const unsigned number = a->value[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return StunErrorCode{static_cast<uint16_t>(cls * 100 + number),
                       std::string_view(reinterpret_cast<const char*>(a->value.data() + 4),
                                        a->value.size() - 4)};
}

bool verify_integrity(const StunMessageView& message, const HmacSha1& key) {
  if (!message.has_integrity()) return false;
  const ByteView bytes = message.bytes();
  const size_t at = message.integrity_offset();
  std::array<uint8_t, HEADER_SIZE> header;
  std::copy_n(bytes.begin(), HEADER_SIZE, header.begin());
  store_be16(header, 2, static_cast<uint16_t>(at + 4 + HmacSha1::DIGEST_SIZE - HEADER_SIZE));
  const auto expected = key.mac({ByteView(header), bytes.subspan(HEADER_SIZE, at - HEADER_SIZE)});
  const ByteView got = bytes.subspan(at + 4, HmacSha1::DIGEST_SIZE);
  // Constant time: the comparison must not tell an attacker how many bytes matched.
  uint8_t diff = 0;
  for (size_t i = 0; i < HmacSha1::DIGEST_SIZE; ++i) diff |= static_cast<uint8_t>(expected[i] ^ got[i]);
  return diff == 0;
}

bool verify_integrity(const StunMessageView& message, ByteView key) {
  return verify_integrity(message, HmacSha1(key));
}

bool verify_fingerprint(const StunMessageView& message) {
  if (!message.has_fingerprint()) return false;
  const ByteView bytes = message.bytes();
  const size_t at = message.fingerprint_offset();
  return (crc32_of(bytes.first(at)) ^ FINGERPRINT_XOR) == load_be32(bytes, at + 4);
}

StunMessageBuilder::StunMessageBuilder(StunClass cls, uint16_t method, const TransactionId& transaction_id) {
  bytes_.reserve(128);
  append_be16(bytes_, message_type(cls, method));
  append_be16(bytes_, 0);
  append_be32(bytes_, MAGIC_COOKIE);
  bytes_.insert(bytes_.end(), transaction_id.begin(), transaction_id.end());
}

void StunMessageBuilder::set_length(size_t body_length) {
  store_be16(bytes_, 2, static_cast<uint16_t>(body_length));
}

void StunMessageBuilder::add_attribute(uint16_t type, ByteView value) {
  append_be16(bytes_, type);
  append_be16(bytes_, static_cast<uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize(bytes_.size() + (padded(value.size()) - value.size()), 0);
  set_length(bytes_.size() - HEADER_SIZE);
}

void StunMessageBuilder::add_username(std::string_view username) {
  add_attribute(attr::USERNAME, as_bytes(username));
}

void StunMessageBuilder::add_u32(uint16_t type, uint32_t value) {
  std::array<uint8_t, 4> v;
  store_be32(v, 0, value);
  add_attribute(type, v);
}

void StunMessageBuilder::add_u64(uint16_t type, uint64_t value) {
  std::array<uint8_t, 8> v;
  store_be64(v, 0, value);
  add_attribute(type, v);
}

void StunMessageBuilder::add_xor_mapped_address(const SocketAddr& address) {
  std::array<uint8_t, 20> v{};
  v[1] = address.ip.is_v4() ? FAMILY_IPV4 : FAMILY_IPV6;
  store_be16(v, 2, static_cast<uint16_t>(address.port ^ (MAGIC_COOKIE >> 16)));
  const ByteView octets = address.ip.octets();
  const ByteView pad = ByteView(bytes_).subspan(4, 16);
  for (size_t i = 0; i < octets.size(); ++i) v[4 + i] = octets[i] ^ pad[i];
  add_attribute(attr::XOR_MAPPED_ADDRESS, ByteView(v).first(4 + octets.size()));
}

void StunMessageBuilder::add_error_code(uint16_t code, std::string_view reason) {
  Bytes v(4, 0);
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  v.insert(v.end(), reason.begin(), reason.end());
  add_attribute(attr::ERROR_CODE, v);
}

void StunMessageBuilder::add_message_integrity(const HmacSha1& key) {
  // The length in the header already counts the attribute being computed.
  set_length(bytes_.size() + 4 + HmacSha1::DIGEST_SIZE - HEADER_SIZE);
  const auto mac = key.mac({ByteView(bytes_)});
  add_attribute(attr::MESSAGE_INTEGRITY, mac);
}

void StunMessageBuilder::add_fingerprint() {
  set_length(bytes_.size() + 8 - HEADER_SIZE);
  const uint32_t crc = crc32_of(bytes_) ^ FINGERPRINT_XOR;
  add_u32(attr::FINGERPRINT, crc);
}

}  // namespace vorn::engine::stun
