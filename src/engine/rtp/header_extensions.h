#pragma once
// The RTP header extensions the engine negotiates (RFC 8285 identifiers) and the codecs of their
// values. The URIs stay in namespace vorn::engine, where SDP and the connection name them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/bytes.h"
#include "engine/core/time.h"

namespace vorn::engine {

enum class MediaKind : uint8_t;  // engine/types.h

// Header extension URIs of the default map.
inline constexpr std::string_view EXT_AUDIO_LEVEL = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view EXT_ABS_SEND_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view EXT_TRANSPORT_CC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view EXT_MID = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view EXT_RTP_STREAM_ID = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view EXT_REPAIRED_RTP_STREAM_ID = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view EXT_VIDEO_ORIENTATION = "urn:3gpp:video-orientation";

// Audio level is for audio media only, video orientation for video only; the rest for both.
bool header_extension_applies(std::string_view uri, MediaKind kind);

}  // namespace vorn::engine

namespace vorn::engine::rtp {

// The ids a connection negotiated for the extensions it reads and writes; 0 = not negotiated.
struct ExtensionIds {
  uint8_t audio_level = 0, abs_send_time = 0, transport_cc = 0, mid = 0, rtp_stream_id = 0,
          repaired_rtp_stream_id = 0, video_orientation = 0;

  // Looks each extension up by URI in (id, URI) pairs; unknown URIs are ignored, and for a URI
  // listed twice the last id wins.
  static ExtensionIds from(std::span<const std::pair<uint8_t, std::string>> negotiated);
  friend bool operator==(const ExtensionIds&, const ExtensionIds&) = default;
};

// abs-send-time: seconds as 6.18 fixed point in 24 bits, so it wraps every 64 s. Rounded to the
// nearest 1/262144 s; any epoch works as long as one sender keeps it.
uint32_t abs_send_time(Duration since_epoch);
std::array<uint8_t, 3> encode_abs_send_time(uint32_t value);

// Transport-wide sequence number (draft-holmer-rmcat-transport-wide-cc-extensions-01 §2): two
// bytes, big-endian. None unless the value is exactly two bytes.
std::optional<uint16_t> parse_transport_sequence(ByteView value);
std::array<uint8_t, 2> encode_transport_sequence(uint16_t sequence);

// MID (RFC 8843 §15.1), RtpStreamId and RepairedRtpStreamId (RFC 8852 §3): 1..255 bytes of
// text. None when empty, longer, or holding a NUL byte. The view borrows `value`.
std::optional<std::string_view> parse_sdes_text(ByteView value);

}  // namespace vorn::engine::rtp
