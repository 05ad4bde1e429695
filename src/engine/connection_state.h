#pragma once
// What one EngineConnection knows. The negotiation code (engine_connection.cpp) writes
// `transport` and `negotiation` when a remote description is applied; the transport layers
// (ICE, DTLS, SRTP, SCTP in engine_connection_transport.cpp) read `transport` and may write
// only `events`, `alive` and their own members. Applying a description copies `transport`
// and `negotiation`, changes the copies and commits them only when the whole description was
// accepted, so a refused description leaves the connection as it was: keep both copyable.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/address.h"
#include "engine/core/time.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "engine/sdp/attributes.h"
#include "engine/sdp/session_description.h"
#include "engine/transport/negotiated_transport.h"
#include "engine/types.h"

namespace vorn::engine {

// What this side sends on a media.
struct SendStream {
  std::string stream_id;
  std::string track_id;
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
  std::vector<Rid> simulcast;
};

enum class SectionKind : uint8_t { Audio, Video, Application };

// One media section of the connection, in section order.
struct NegotiatedMedia {
  Mid mid;
  SectionKind kind = SectionKind::Audio;
  // What this side wants: SendOnly for own media of the SFU, RecvOnly for media the remote
  // side brought in, SendRecv for the test peer's own media.
  Direction intent = Direction::RecvOnly;
  // The negotiated direction, from this side's point of view.
  Direction direction = Direction::Inactive;
  bool own = false;        // added by add_send_media
  bool rejected = false;   // port 0 in the latest exchange
  bool announced = false;  // MediaAnnounced was queued for it
  std::optional<SendStream> send;
  // The m= line of a rejected section, written back unchanged (port 0) in later descriptions.
  std::string rejected_media, rejected_protocol, rejected_format;

  // RTP: the codec table entries this media uses (their payload numbers, table order), the
  // subset of them for which retransmission was negotiated, the header extensions (id, URI;
  // id order), what the remote side sends.
  std::vector<uint8_t> payload_types;
  std::vector<uint8_t> rtx_for;
  std::vector<std::pair<uint8_t, std::string>> extensions;
  std::vector<Rid> remote_rids;  // simulcast layers the remote side sends
  std::vector<sdp::SsrcDescription> remote_ssrcs;
  std::vector<sdp::SsrcGroup> remote_ssrc_groups;
  std::optional<sdp::Msid> remote_msid;

  MediaKind media_kind() const { return kind == SectionKind::Video ? MediaKind::Video : MediaKind::Audio; }
  bool is_rtp() const { return kind != SectionKind::Application; }
};

// The offer/answer state besides the transport.
struct Negotiation {
  std::vector<CodecParams> codecs;  // the codec table with this connection's numbers
  // Per codec table entry: the RTX number came from a remote description (the payload number
  // did when the entry is `locked`). Numbers that are not fixed may still be moved.
  std::vector<bool> rtx_fixed;
  std::vector<std::pair<uint8_t, std::string>> header_extensions;  // config defaults
  std::vector<NegotiatedMedia> media;
  std::set<std::string> used_mids;  // every mid seen or drawn; never reused
  std::set<uint32_t> used_ssrcs;    // own and remote
  std::string cname;
  uint64_t session_id = 0;
  uint64_t offers_made = 0;
  uint64_t current_offer = 0;  // id of the own offer that may still be completed; 0: none
};

namespace transport {
class TransportStack;  // engine/transport/transport_stack.h
}
namespace media {
class MediaSession;  // engine/media/media_session.h
}

struct ConnectionState {
  ConnectionState();
  ~ConnectionState();
  EngineConfig config;
  transport::NegotiatedTransport transport;
  Negotiation negotiation;
  std::deque<EngineEvent> events;  // handed out by next_output, oldest first
  bool alive = true;
  std::optional<Instant> last_timeout;  // the latest time given to feed_timeout or feed_datagram
  // RTP and RTCP of all media; configured from every completed exchange, fed by the stack,
  // which keeps a pointer to it (declared first, so it is destroyed last).
  std::unique_ptr<media::MediaSession> media;
  // ICE, DTLS, SRTP and SCTP; built once an exchange has settled the roles.
  std::unique_ptr<transport::TransportStack> stack;
};

}  // namespace vorn::engine
