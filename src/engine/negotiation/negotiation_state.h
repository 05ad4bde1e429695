#pragma once
// The offer/answer state of one connection besides its transport: the codec table with this
// connection's payload numbers, the media sections in order, and what must never be drawn twice.
// Applying a description works on a copy and commits it only when the whole description was
// accepted: keep everything here copyable.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/random.h"
#include "engine/sdp/attributes.h"
#include "engine/sdp/session_description.h"
#include "engine/types.h"

namespace vorn::engine::negotiation {

// (id, URI) of one RTP header extension (RFC 8285).
using HeaderExtension = std::pair<uint8_t, std::string>;

// One media to add in the next own offer, with what was drawn for it.
struct AddMedia {
  Mid mid;
  MediaKind kind;
  Direction direction;
  std::string stream_id;
  std::string track_id;
  std::vector<Rid> simulcast;
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
};

// What an own offer adds to the connection's sections: media, then a data channel.
struct OfferChanges {
  std::vector<AddMedia> media;
  std::optional<Mid> channel_mid;
};

// What this side's descriptions name a media it sends by: msid stream and track, SSRCs,
// simulcast rids. Not the sending itself, which is media::SendStream.
struct SendIdentity {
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
  std::optional<SendIdentity> send;
  // The m= line of a rejected section, written back unchanged (port 0) in later descriptions.
  std::string rejected_media, rejected_protocol, rejected_format;

  // RTP: the codec table entries this media uses (their payload numbers, table order), the
  // subset of them for which retransmission was negotiated, the header extensions (id, URI;
  // id order), what the remote side sends.
  std::vector<uint8_t> payload_types;
  std::vector<uint8_t> rtx_for;
  std::vector<HeaderExtension> extensions;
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
  std::vector<HeaderExtension> header_extensions;  // config defaults
  std::vector<NegotiatedMedia> media;
  std::set<std::string> used_mids;  // every mid seen or drawn; never reused
  std::set<uint32_t> used_ssrcs;    // own and remote
  std::string cname;
  uint64_t session_id = 0;
  uint64_t offers_made = 0;
  uint64_t current_offer = 0;  // id of the own offer that may still be completed; 0: none
};

// A connection's state before any exchange: the configured codec table and header extensions,
// a random CNAME and session id.
Negotiation start_negotiation(std::vector<CodecParams> codecs, std::vector<HeaderExtension> header_extensions,
                              RandomSource& random);

// A mid that the connection has neither seen nor drawn before; it is taken at once.
Mid draw_mid(Negotiation& negotiation, RandomSource& random);

// A media of our own for the next offer: a new mid, the track id (drawn unless given) and SSRCs
// that the connection does not use yet (with a retransmission SSRC for video).
AddMedia draw_send_media(Negotiation& negotiation, RandomSource& random, MediaKind kind, Direction direction,
                         std::string stream_id, std::optional<std::string> track_id, std::vector<Rid> simulcast);

}  // namespace vorn::engine::negotiation
