#pragma once
// A session description (an SDP offer or answer) as the engine reads and writes it: the parts
// of RFC 8866 SDP that WebRTC uses, read with the conventions of RFC 8829 (JSEP): unified plan,
// one media section per transceiver, BUNDLE (RFC 8843), SDP attributes inherited from the
// session level where RFC 8839 / 8122 / 8842 allow it. Attributes the engine does not use are
// kept (`other_attributes`) and written back, so nothing a browser sends is lost or fatal.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sdp/attributes.h"
#include "engine/sdp/sdp_lines.h"
#include "engine/types.h"

namespace vorn::engine::sdp {

enum class MediaType : uint8_t { Audio, Video, Application, Other };

// RFC 8842 / RFC 4145 §4.
enum class SetupRole : uint8_t { ActPass, Active, Passive, HoldConn };

// One payload type of an RTP media section: its rtpmap, rtcp-fb and fmtp lines.
struct PayloadType {
  // The codec as the engine understands it: payload number, codec, clock rate, channels,
  // format parameters, feedback flags, and the RTX payload type that repairs it (if any).
  CodecParams params;
  std::string encoding_name;          // as written; empty when the section has no rtpmap for it
  std::optional<uint8_t> apt;         // RTX (RFC 4588): the payload type it repairs
  std::vector<std::string> feedback;  // a=rtcp-fb values, as written ("nack pli")
  std::optional<std::string> fmtp;    // the a=fmtp parameters, as written
};

struct SsrcDescription {
  uint32_t ssrc = 0;
  std::string cname;
  std::optional<std::string> msid;  // "<stream id> <track id>"
};

struct RidDescription {
  Rid id;
  bool send = true;  // "send" or "recv"
  std::string restrictions;
};

struct SimulcastDescription {
  std::vector<Rid> send;
  std::vector<Rid> recv;
};

struct MediaDescription {
  MediaType type = MediaType::Audio;
  std::string media;  // the m= line's media token ("audio", "video", "application", ...)
  uint16_t port = 9;
  std::string protocol;
  std::vector<std::string> formats;  // for RTP written from `payloads`; kept for the rest
  std::optional<Mid> mid;
  Direction direction = Direction::SendRecv;
  bool direction_written = false;  // false when the section (and session) had no direction line

  // Transport attributes, already merged with the session level on parsing.
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Sha256Fingerprint> fingerprint;
  std::vector<Fingerprint> other_fingerprints;  // hash functions other than sha-256
  std::optional<SetupRole> setup;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
  // RFC 8843 §6: port 0 with a=bundle-only is a section offered for the BUNDLE transport only,
  // not a rejected one.
  bool bundle_only = false;

  // RTP.
  std::vector<Extmap> extmaps;
  std::optional<Msid> msid;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<PayloadType> payloads;  // m= line order
  std::vector<SsrcDescription> ssrcs;
  std::vector<SsrcGroup> ssrc_groups;
  std::vector<RidDescription> rids;
  std::optional<SimulcastDescription> simulcast;

  // Data channel (RFC 8841).
  std::optional<uint16_t> sctp_port;
  std::optional<uint32_t> max_message_size;

  std::vector<Attribute> other_attributes;

  bool is_rejected() const { return port == 0; }
  bool is_rtp() const { return type == MediaType::Audio || type == MediaType::Video; }
  const PayloadType* payload(uint8_t number) const;
};

class SessionDescription {
 public:
  struct Origin {
    std::string username = "-";
    uint64_t session_id = 0;
    uint64_t session_version = 2;
    std::string address = "IN IP4 0.0.0.0";  // network type, address type, address
  };

  Origin origin;
  std::string session_name = "-";
  std::vector<std::vector<Mid>> bundle_groups;
  bool extmap_allow_mixed = false;
  std::optional<std::vector<std::string>> msid_semantic_streams;  // a=msid-semantic: WMS ...
  std::vector<MediaDescription> media;
  std::vector<Attribute> other_attributes;

  // The SDP text, CR LF line ends. The engine's own descriptions come out exactly in the
  // layout its offers and answers use; a parsed description comes out equivalent to its input.
  std::string to_sdp_string() const;

  // The BUNDLE group containing `mid`, if any.
  const std::vector<Mid>* bundle_group_of(const Mid& mid) const;
};

// Parses an SDP offer or answer (also declared in engine_connection.h). Errors: SdpParse when
// the text is not SDP, SdpInconsistent when it fails the checks of RFC 8843 and RFC 8866.
std::expected<SessionDescription, EngineError> parse_description(std::string_view sdp);

Codec codec_from_name(std::string_view encoding_name);
// The encoding name as the engine writes it ("opus", "VP8", "H264", "rtx", ...).
std::string_view codec_name(Codec codec);

// The rtcp-fb values of a codec table entry, in the order the engine writes them.
std::vector<std::string> feedback_values(const CodecParams& params);
// "name=value;..." of the present format parameters in FormatParams order; empty when none.
std::string format_params_text(const FormatParams& format);

// The value of a profile-level-id that is present but is no 24-bit hex number: it keeps the
// payload type from scoring against any H.264 entry.
inline constexpr uint32_t UNPARSABLE_PROFILE_LEVEL_ID = 0xFFFFFFFF;

}  // namespace vorn::engine::sdp
