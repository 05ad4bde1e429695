#pragma once
// The header every RTCP packet starts with (RFC 3550 §6.4.1, RFC 4585 §6.1), and the helpers the
// messages in this folder use to write it.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| RC/FMT  |      PT       |      length (words - 1)       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/core/bytes.h"

namespace vorn::engine::rtcp {

inline constexpr uint8_t SENDER_REPORT = 200, RECEIVER_REPORT = 201, SOURCE_DESCRIPTION = 202, GOODBYE = 203,
                         RTP_FEEDBACK = 205, PAYLOAD_FEEDBACK = 206;

inline constexpr size_t COMMON_HEADER_SIZE = 4;
// RC, SC and FMT are five bits.
inline constexpr size_t MAX_COUNT = 31;

struct CommonHeader {
  uint8_t count = 0;        // RC, SC or FMT
  uint8_t packet_type = 0;
  ByteView body;            // after the 4-byte header, padding removed
  size_t packet_size = 0;   // whole packet, header included
};

// The first packet of `bytes`. None unless version 2, the length fits in `bytes`, and, with the
// P bit, the padding count is neither zero nor more than the body.
std::optional<CommonHeader> parse_common_header(ByteView bytes);

// Writing: begin_packet appends a header with a zero length and returns where it starts;
// end_packet pads the body to whole words (with the P bit and a count when `padding_bit`, with
// plain zeros otherwise) and fills in the length.
size_t begin_packet(Bytes& out, uint8_t count, uint8_t packet_type);
void end_packet(Bytes& out, size_t start, bool padding_bit = false);

}  // namespace vorn::engine::rtcp
