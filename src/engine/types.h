#pragma once
// Public value types of the engine: media descriptions, codec parameters, samples, events and
// outputs, and the engine's error value.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/address.h"
#include "engine/core/bytes.h"
#include "engine/core/time.h"
#include "engine/core/transport_types.h"

namespace vorn::engine {

// A short text held inline (mids are at most 16 bytes, rids at most 8). Longer input is
// refused by the parsers, never truncated silently.
template <size_t N>
class InlineString {
 public:
  InlineString() = default;
  // None when `s` is longer than N bytes.
  static std::optional<InlineString> from(std::string_view s) {
    if (s.size() > N) return std::nullopt;
    InlineString out;
    std::copy(s.begin(), s.end(), out.bytes_.begin());
    out.size_ = static_cast<uint8_t>(s.size());
    return out;
  }
  std::string_view view() const { return {bytes_.data(), size_}; }
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const InlineString& a, const InlineString& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineString& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, N> bytes_{};
  uint8_t size_ = 0;
};

using Mid = InlineString<16>;
using Rid = InlineString<8>;

enum class MediaKind : uint8_t { Audio, Video };
enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

enum class Codec : uint8_t { Opus, Vp8, Vp9, H264, H265, Av1, Pcmu, Pcma, G722, Red, Ulpfec, Cn, TelephoneEvent, Rtx, Unknown };

// Format parameters the engine understands; each is optional (absent is not the same as any value).
struct FormatParams {
  std::optional<uint32_t> minptime;
  std::optional<bool> useinbandfec;
  std::optional<bool> usedtx;
  std::optional<bool> level_asymmetry_allowed;
  std::optional<uint8_t> packetization_mode;
  std::optional<uint32_t> profile_level_id;  // 24 bits
  std::optional<uint8_t> profile_id;
  friend bool operator==(const FormatParams&, const FormatParams&) = default;
};

struct CodecParams {
  uint8_t payload_type = 0;
  std::optional<uint8_t> rtx_payload_type;
  Codec codec = Codec::Unknown;
  uint32_t clock_rate = 0;
  std::optional<uint8_t> channels;
  FormatParams format;
  bool fb_transport_cc = false;
  bool fb_nack = false;
  bool fb_nack_pli = false;
  bool fb_ccm_fir = false;
  bool fb_goog_remb = false;
  // Set once the numbers were taken from a remote description.
  bool locked = false;
};

struct SampleTime {
  uint64_t ticks = 0;
  uint32_t clock_rate = 0;
};

enum class KeyframeKind : uint8_t { Pli, Fir };

// One reassembled media frame as received from a browser, or to be sent to one.
struct MediaSample {
  Mid mid;
  std::optional<Rid> rid;
  CodecParams params;
  Instant network_time{};  // when the engine received the media
  SampleTime time;
  bool contiguous = true;  // false when the engine saw a sequence gap before this sample
  Bytes payload;
};

enum class IceConnectionState : uint8_t { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

struct ConnectionEstablished {};
struct IceStateChanged {
  IceConnectionState state;
};
struct MediaAnnounced {
  Mid mid;
  MediaKind kind;
  Direction direction;
  std::vector<Rid> simulcast;
};
struct ChannelOpened {
  uint16_t id;
  std::string label;
};
struct ChannelMessage {
  uint16_t id;
  bool binary;
  Bytes data;
};
struct ChannelClosed {
  uint16_t id;
};
struct KeyframeRequested {
  Mid mid;
  std::optional<Rid> rid;
  KeyframeKind kind;
};

using EngineEvent = std::variant<ConnectionEstablished, IceStateChanged, MediaAnnounced, MediaSample,
                                 ChannelOpened, ChannelMessage, ChannelClosed, KeyframeRequested>;

struct WakeAt {
  Instant time;
};
struct SendDatagram {
  SocketAddr source;
  SocketAddr destination;
  Bytes data;
};
using EngineOutput = std::variant<WakeAt, SendDatagram, EngineEvent>;

struct EngineError {
  enum class Kind : uint8_t {
    SdpParse,         // displayed "SDP parse: {}"
    SdpInconsistent,  // "SDP inconsistent: {}"
    RemoteSdp,        // "remote sdp: {}"
    IceBadCandidate,  // "ICE bad candidate: {}"
    Ice,
    Dtls,
    Srtp,
    Sctp,
    Channel,
    Media,
    Negotiation,
  };
  Kind kind;
  std::string detail;

  // The text shown to users: the prefix of the kind where it has one, then the detail.
  std::string display() const;
  // A developer's rendering naming the kind, e.g. Dtls("remote fingerprint no match").
  std::string debug() const;
};

// Inline, so that every layer of the engine may make and show errors without linking the
// façade's library.
namespace error_text {
inline std::string_view kind_name(EngineError::Kind kind) {
  switch (kind) {
    case EngineError::Kind::SdpParse: return "SdpParse";
    case EngineError::Kind::SdpInconsistent: return "SdpInconsistent";
    case EngineError::Kind::RemoteSdp: return "RemoteSdp";
    case EngineError::Kind::IceBadCandidate: return "IceBadCandidate";
    case EngineError::Kind::Ice: return "Ice";
    case EngineError::Kind::Dtls: return "Dtls";
    case EngineError::Kind::Srtp: return "Srtp";
    case EngineError::Kind::Sctp: return "Sctp";
    case EngineError::Kind::Channel: return "Channel";
    case EngineError::Kind::Media: return "Media";
    case EngineError::Kind::Negotiation: return "Negotiation";
  }
  return "Unknown";
}

inline std::string_view display_prefix(EngineError::Kind kind) {
  switch (kind) {
    case EngineError::Kind::SdpParse: return "SDP parse: ";
    case EngineError::Kind::SdpInconsistent: return "SDP inconsistent: ";
    case EngineError::Kind::RemoteSdp: return "remote sdp: ";
    case EngineError::Kind::IceBadCandidate: return "ICE bad candidate: ";
    case EngineError::Kind::Ice: return "ICE: ";
    case EngineError::Kind::Dtls: return "DTLS: ";
    case EngineError::Kind::Srtp: return "SRTP: ";
    case EngineError::Kind::Sctp: return "SCTP: ";
    case EngineError::Kind::Channel: return "data channel: ";
    case EngineError::Kind::Media: return "media: ";
    case EngineError::Kind::Negotiation: return "negotiation: ";
  }
  return "";
}

}  // namespace error_text

inline std::string EngineError::display() const { return std::string(error_text::display_prefix(kind)) + detail; }

inline std::string EngineError::debug() const {
  std::string out(error_text::kind_name(kind));
  out += "(\"";
  for (char c : detail) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace vorn::engine
