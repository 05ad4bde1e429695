#pragma once
// STUN messages (RFC 8489, compatible with RFC 5389) as ICE uses them: a zero-copy view over a
// received datagram, a builder for Binding requests and responses, and the checks of
// MESSAGE-INTEGRITY and FINGERPRINT. Views borrow the datagram; keep it alive while using one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/address.h"
#include "engine/core/bytes.h"
#include "engine/core/hmac_sha1.h"
#include "engine/core/stun_frame.h"

namespace vorn::engine::stun {

inline constexpr uint32_t MAGIC_COOKIE = STUN_MAGIC_COOKIE;  // engine/core/stun_frame.h
inline constexpr size_t HEADER_SIZE = STUN_HEADER_SIZE;
inline constexpr uint16_t METHOD_BINDING = 0x001;
inline constexpr uint32_t FINGERPRINT_XOR = 0x5354554e;

using TransactionId = std::array<uint8_t, 12>;

enum class StunClass : uint8_t { Request, Indication, SuccessResponse, ErrorResponse };

namespace attr {
inline constexpr uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr uint16_t USERNAME = 0x0006;
inline constexpr uint16_t MESSAGE_INTEGRITY = STUN_ATTR_MESSAGE_INTEGRITY;
inline constexpr uint16_t ERROR_CODE = 0x0009;
inline constexpr uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr uint16_t PRIORITY = 0x0024;
inline constexpr uint16_t USE_CANDIDATE = 0x0025;
inline constexpr uint16_t SOFTWARE = 0x8022;
inline constexpr uint16_t FINGERPRINT = STUN_ATTR_FINGERPRINT;
inline constexpr uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr uint16_t ICE_CONTROLLING = 0x802A;
}  // namespace attr

namespace error {
inline constexpr uint16_t BAD_REQUEST = 400;
inline constexpr uint16_t UNAUTHENTICATED = 401;
inline constexpr uint16_t ROLE_CONFLICT = 487;
}  // namespace error

// The 16-bit message type from its class and 12-bit method (RFC 8489 §5, bits C1 C0 interleaved).
uint16_t message_type(StunClass cls, uint16_t method);

struct StunAttribute {
  uint16_t type = 0;
  ByteView value;
  size_t offset = 0;  // of the attribute's type field within the message
};

struct StunErrorCode {
  uint16_t code = 0;  // 300..699
  std::string_view reason;
};

class StunMessageView {
 public:
  // RFC 8489 §5 header and §14 attributes; the layout and what is refused are with
  // parse_stun_frame (engine/core/stun_frame.h), which this runs.
  static std::optional<StunMessageView> parse(ByteView datagram);
  // The view of a datagram whose frame parse_stun_frame (or parse_datagram) has checked.
  static StunMessageView from_frame(ByteView datagram, const StunFrame& frame);

  ByteView bytes() const { return bytes_; }
  uint16_t message_type() const { return load_be16(bytes_, 0); }
  StunClass message_class() const;
  uint16_t method() const;
  bool is_binding_request() const;
  ByteView transaction_id() const { return bytes_.subspan(8, 12); }
  TransactionId transaction_id_copy() const;

  // First attribute of `type`. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are
  // ignored (RFC 8489 §14.5): they are not covered by the integrity check.
  std::optional<StunAttribute> find(uint16_t type) const;

  std::optional<std::string_view> username() const;
  std::optional<uint32_t> priority() const;
  bool use_candidate() const { return find(attr::USE_CANDIDATE).has_value(); }
  std::optional<uint64_t> ice_controlling() const;
  std::optional<uint64_t> ice_controlled() const;
  std::optional<SocketAddr> xor_mapped_address() const;
  std::optional<StunErrorCode> error_code() const;

  bool has_integrity() const { return integrity_offset_ != 0; }
  bool has_fingerprint() const { return fingerprint_offset_ != 0; }
  size_t integrity_offset() const { return integrity_offset_; }
  size_t fingerprint_offset() const { return fingerprint_offset_; }

  // Walks every attribute in order, the ignored ones included.
  template <typename F>
  void for_each_attribute(F&& f) const {
    for (size_t at = HEADER_SIZE; at < bytes_.size();) {
      const uint16_t length = load_be16(bytes_, at + 2);
      f(StunAttribute{load_be16(bytes_, at), bytes_.subspan(at + 4, length), at});
      at += 4 + ((length + 3u) & ~size_t{3});
    }
  }

 private:
  ByteView bytes_;
  uint16_t integrity_offset_ = 0;    // 0: none (an attribute never starts at 0)
  uint16_t fingerprint_offset_ = 0;
};

// MESSAGE-INTEGRITY (RFC 8489 §14.5): HMAC-SHA1 over the message up to the attribute, with the
// header's length counting up to the end of MESSAGE-INTEGRITY. False when absent.
bool verify_integrity(const StunMessageView& message, const HmacSha1& key);
bool verify_integrity(const StunMessageView& message, ByteView key);
// FINGERPRINT (RFC 8489 §14.7): CRC-32 of the message before it, XOR 0x5354554e. False when absent.
bool verify_fingerprint(const StunMessageView& message);

// Builds one message. Attributes are appended in call order; MESSAGE-INTEGRITY and then
// FINGERPRINT go last.
class StunMessageBuilder {
 public:
  StunMessageBuilder(StunClass cls, uint16_t method, const TransactionId& transaction_id);

  void add_attribute(uint16_t type, ByteView value);
  void add_username(std::string_view username);
  void add_u32(uint16_t type, uint32_t value);
  void add_u64(uint16_t type, uint64_t value);
  void add_flag(uint16_t type) { add_attribute(type, {}); }
  void add_xor_mapped_address(const SocketAddr& address);
  void add_error_code(uint16_t code, std::string_view reason);
  // Short-term credentials (RFC 8489 §9.1): the key is the password itself.
  void add_message_integrity(const HmacSha1& key);
  void add_message_integrity(ByteView key) { add_message_integrity(HmacSha1(key)); }
  void add_fingerprint();

  size_t size() const { return bytes_.size(); }
  Bytes finish() && { return std::move(bytes_); }

 private:
  void set_length(size_t body_length);
  Bytes bytes_;
};

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vorn::engine::stun
