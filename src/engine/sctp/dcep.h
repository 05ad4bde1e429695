#pragma once
// The Data Channel Establishment Protocol (RFC 8832): the two control messages that open a
// WebRTC data channel, carried on the channel's own stream with PPID 50. Pure functions over
// bytes; nothing here touches usrsctp.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/bytes.h"

namespace vorn::engine::sctp {

// Payload protocol identifiers of WebRTC data channels (RFC 8831, RFC 8832).
inline constexpr uint32_t PPID_DCEP = 50;
inline constexpr uint32_t PPID_STRING = 51;
inline constexpr uint32_t PPID_BINARY = 53;
inline constexpr uint32_t PPID_STRING_EMPTY = 56;
inline constexpr uint32_t PPID_BINARY_EMPTY = 57;

inline constexpr uint8_t DCEP_ACK = 0x02;
inline constexpr uint8_t DCEP_OPEN = 0x03;

// RFC 8832 §5.1. The high bit makes a channel unordered; the low bits pick the reliability.
enum class ChannelType : uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

inline bool is_unordered(ChannelType type) { return (static_cast<uint8_t>(type) & 0x80) != 0; }

struct DcepOpen {
  ChannelType channel_type = ChannelType::Reliable;
  uint16_t priority = 0;
  // Retransmissions for the Rexmit types, lifetime in milliseconds for the Timed types,
  // ignored for the reliable ones.
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};

struct DcepAck {
  friend bool operator==(const DcepAck&, const DcepAck&) = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

enum class DcepError : uint8_t {
  Empty,           // no message type byte
  UnknownType,     // neither OPEN nor ACK
  Truncated,       // shorter than its header or its label and protocol lengths say
  BadChannelType,  // not one of the six types of RFC 8832 §5.1
  TrailingBytes,   // longer than its header and lengths say
};

std::string_view to_string(DcepError error);

// RFC 8832 §5.1 DATA_CHANNEL_OPEN:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Message Type |  Channel Type |            Priority           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Reliability Parameter                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Label Length          |       Protocol Length         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  \                             Label                             /
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  \                            Protocol                           /
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// RFC 8832 §5.2 DATA_CHANNEL_ACK: the single byte 0x02.
std::expected<DcepMessage, DcepError> parse_dcep(ByteView bytes);

// Label and protocol longer than 65535 bytes are cut at 65535: the length fields are 16 bits.
Bytes build_dcep_open(const DcepOpen& open);
Bytes build_dcep_ack();

}  // namespace vorn::engine::sctp
