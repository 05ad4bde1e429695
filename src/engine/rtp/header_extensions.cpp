#include "engine/rtp/header_extensions.h"

#include <algorithm>

#include "engine/types.h"

namespace vorn::engine {

bool header_extension_applies(std::string_view uri, MediaKind kind) {
  if (uri == EXT_AUDIO_LEVEL) return kind == MediaKind::Audio;
  if (uri == EXT_VIDEO_ORIENTATION) return kind == MediaKind::Video;
  return true;
}

}  // namespace vorn::engine

namespace vorn::engine::rtp {

ExtensionIds ExtensionIds::from(std::span<const std::pair<uint8_t, std::string>> negotiated) {
  ExtensionIds ids;
  for (const auto& [id, uri] : negotiated) {
    if (uri == EXT_AUDIO_LEVEL) ids.audio_level = id;
    else if (uri == EXT_ABS_SEND_TIME) ids.abs_send_time = id;
    else if (uri == EXT_TRANSPORT_CC) ids.transport_cc = id;
    else if (uri == EXT_MID) ids.mid = id;
    else if (uri == EXT_RTP_STREAM_ID) ids.rtp_stream_id = id;
    else if (uri == EXT_REPAIRED_RTP_STREAM_ID) ids.repaired_rtp_stream_id = id;
    else if (uri == EXT_VIDEO_ORIENTATION) ids.video_orientation = id;
  }
  return ids;
}

uint32_t abs_send_time(Duration since_epoch) {
  constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
  constexpr int64_t WRAP = 64 * NANOS_PER_SECOND;
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Reduce modulo the 64 s wrap first (floored, so times before the epoch wrap too); the
  // product below then stays within 64 bits.
  const int64_t within_wrap = ((nanos % WRAP) + WRAP) % WRAP;
  const int64_t units = ((within_wrap << 18) + NANOS_PER_SECOND / 2) / NANOS_PER_SECOND;
  return static_cast<uint32_t>(units) & 0xFFFFFF;
}

std::array<uint8_t, 3> encode_abs_send_time(uint32_t value) {
  return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::optional<uint16_t> parse_transport_sequence(ByteView value) {
  if (value.size() != 2) return std::nullopt;
  return load_be16(value, 0);
}

std::array<uint8_t, 2> encode_transport_sequence(uint16_t sequence) {
  return {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
}

std::optional<std::string_view> parse_sdes_text(ByteView value) {
  if (value.empty() || value.size() > 255) return std::nullopt;
  if (std::find(value.begin(), value.end(), uint8_t{0}) != value.end()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
}

}  // namespace vorn::engine::rtp
