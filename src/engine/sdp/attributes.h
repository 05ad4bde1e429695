#pragma once
// Typed readers for the SDP attributes that WebRTC uses. Each is a pure function of the
// attribute value (the text after "a=name:"); a failure carries a reason naming what is wrong.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/address.h"
#include "engine/core/transport_types.h"

namespace vorn::engine::sdp {

// RFC 8866 §6.6: <payload type> <encoding name>/<clock rate>[/<encoding parameters>]
struct Rtpmap {
  uint8_t payload_type = 0;
  std::string encoding_name;
  uint32_t clock_rate = 0;
  std::optional<uint8_t> channels;
};
std::expected<Rtpmap, std::string> parse_rtpmap(std::string_view value);

// RFC 8866 §6.15: <format> <format specific parameters>. The parameters of the WebRTC codecs
// are "name=value" pairs separated by ';' (RFC 7587, 6184, 4588); a part without '=' (RED's
// "111/111") is kept as a name with an empty value.
struct Fmtp {
  std::string format;
  std::string parameters;  // as written
  std::vector<std::pair<std::string, std::string>> pairs;
};
std::expected<Fmtp, std::string> parse_fmtp(std::string_view value);

// RFC 4585 §4.2: <payload type or *> <feedback type> [<parameter>]
struct RtcpFb {
  std::optional<uint8_t> payload_type;  // none for "*"
  std::string feedback;                 // "nack pli", "transport-cc", ...
};
std::expected<RtcpFb, std::string> parse_rtcp_fb(std::string_view value);

enum class ExtmapDirection : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

// RFC 8285 §8: <id>[/<direction>] <URI> [<extension attributes>]
struct Extmap {
  uint16_t id = 0;
  std::optional<ExtmapDirection> direction;
  std::string uri;
  std::string attributes;
};
std::expected<Extmap, std::string> parse_extmap(std::string_view value);


// RFC 8839 §5.1: <foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <address>] [rport <port>] *(<extension name> <extension value>)
struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport;  // lower-cased: "udp", "tcp"
  uint32_t priority = 0;
  std::string address;       // an IP literal or an FQDN (RFC 8839 §5.1; mDNS names end in ".local")
  std::optional<IpAddr> ip;  // when `address` is an IP literal
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> related_address;
  std::optional<uint16_t> related_port;
  std::vector<std::pair<std::string, std::string>> extensions;  // tcptype, generation, ufrag, ...
};
// Accepts the value with or without the "candidate:" prefix that trickled candidates carry.
std::expected<Candidate, std::string> parse_candidate(std::string_view value);
// The value of an a=candidate line, without "candidate:".
std::string write_candidate(const Candidate& candidate);
std::string_view candidate_type_name(CandidateType type);

// RFC 8122 §5: <hash function> <fingerprint as colon-separated hex bytes>
struct Fingerprint {
  std::string algorithm;  // lower-cased
  std::vector<uint8_t> bytes;
};
std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view value);

// RFC 5576 §4.1: <ssrc-id> <attribute>[:<value>]
struct SsrcAttribute {
  uint32_t ssrc = 0;
  std::string name;
  std::string value;
};
std::expected<SsrcAttribute, std::string> parse_ssrc(std::string_view value);

// RFC 5576 §4.2: <semantics> <ssrc-id> ...
struct SsrcGroup {
  std::string semantics;  // "FID", "SIM", "FEC-FR"
  std::vector<uint32_t> ssrcs;
  friend bool operator==(const SsrcGroup&, const SsrcGroup&) = default;
};
std::expected<SsrcGroup, std::string> parse_ssrc_group(std::string_view value);

// RFC 8851 §10: <rid-id> <send|recv> [<restrictions>]
struct RidAttribute {
  std::string id;
  bool send = true;
  std::string restrictions;
};
std::expected<RidAttribute, std::string> parse_rid(std::string_view value);

// RFC 8853 §5.1: [send <list>] [recv <list>], a list being alternatives separated by ';', each
// a ','-separated choice of rids, '~' marking a paused stream. Only the first choice of each
// alternative is kept, without its '~'.
struct SimulcastAttribute {
  std::vector<std::string> send;
  std::vector<std::string> recv;
};
std::expected<SimulcastAttribute, std::string> parse_simulcast(std::string_view value);

// RFC 5888 §5: <semantics> <identification tag> ...
struct Group {
  std::string semantics;
  std::vector<std::string> tags;
};
std::expected<Group, std::string> parse_group(std::string_view value);

// RFC 8830 §2: <stream id> [<track id>]
struct Msid {
  std::string stream;
  std::string track;
};
std::expected<Msid, std::string> parse_msid(std::string_view value);

// Case-insensitive ASCII comparison (SDP tokens such as encoding names are case-insensitive).
bool iequals(std::string_view a, std::string_view b);

}  // namespace vorn::engine::sdp
