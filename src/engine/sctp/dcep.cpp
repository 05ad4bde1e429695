#include "engine/sctp/dcep.h"

#include <algorithm>

namespace vorn::engine::sctp {
namespace {

constexpr size_t OPEN_HEADER_SIZE = 12;
constexpr size_t MAX_FIELD = 0xFFFF;

bool is_known_channel_type(uint8_t type) {
  switch (type) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82:
      return true;
    default:
      return false;
  }
}

std::expected<DcepMessage, DcepError> parse_open(ByteView bytes) {
  if (bytes.size() < OPEN_HEADER_SIZE) return std::unexpected(DcepError::Truncated);
  if (!is_known_channel_type(bytes[1])) return std::unexpected(DcepError::BadChannelType);
  const size_t label_length = load_be16(bytes, 8);
  const size_t protocol_length = load_be16(bytes, 10);
  const size_t total = OPEN_HEADER_SIZE + label_length + protocol_length;
  if (bytes.size() < total) return std::unexpected(DcepError::Truncated);
  if (bytes.size() > total) return std::unexpected(DcepError::TrailingBytes);

  DcepOpen open;
  open.channel_type = static_cast<ChannelType>(bytes[1]);
  open.priority = load_be16(bytes, 2);
  open.reliability = load_be32(bytes, 4);
  const auto label = bytes.subspan(OPEN_HEADER_SIZE, label_length);
  const auto protocol = bytes.subspan(OPEN_HEADER_SIZE + label_length, protocol_length);
  open.label.assign(label.begin(), label.end());
  open.protocol.assign(protocol.begin(), protocol.end());
  return open;
}

}  // namespace

std::string_view to_string(DcepError error) {
  switch (error) {
    case DcepError::Empty: return "empty DCEP message";
    case DcepError::UnknownType: return "unknown DCEP message type";
    case DcepError::Truncated: return "truncated DCEP message";
    case DcepError::BadChannelType: return "unknown DCEP channel type";
    case DcepError::TrailingBytes: return "trailing bytes after DCEP message";
  }
  return "DCEP error";
}

std::expected<DcepMessage, DcepError> parse_dcep(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(DcepError::Empty);
  switch (bytes[0]) {
    case DCEP_OPEN:
      return parse_open(bytes);
    case DCEP_ACK:
      if (bytes.size() > 1) return std::unexpected(DcepError::TrailingBytes);
      return DcepAck{};
    default:
      return std::unexpected(DcepError::UnknownType);
  }
}

Bytes build_dcep_open(const DcepOpen& open) {
  const size_t label_length = std::min(open.label.size(), MAX_FIELD);
  const size_t protocol_length = std::min(open.protocol.size(), MAX_FIELD);
  Bytes out;
  out.reserve(OPEN_HEADER_SIZE + label_length + protocol_length);
  out.push_back(DCEP_OPEN);
  out.push_back(static_cast<uint8_t>(open.channel_type));
  append_be16(out, open.priority);
  append_be32(out, open.reliability);
  append_be16(out, static_cast<uint16_t>(label_length));
  append_be16(out, static_cast<uint16_t>(protocol_length));
  out.insert(out.end(), open.label.begin(),
             open.label.begin() + static_cast<ptrdiff_t>(label_length));
  out.insert(out.end(), open.protocol.begin(),
             open.protocol.begin() + static_cast<ptrdiff_t>(protocol_length));
  return out;
}

Bytes build_dcep_ack() { return Bytes{DCEP_ACK}; }

}  // namespace vorn::engine::sctp
