#include "engine/sdp/session_description.h"

#include <algorithm>
#include <set>

#include "engine/sdp/attributes.h"
#include "engine/sdp/sdp_lines.h"
#include <fmt/format.h>

namespace vorn::engine::sdp {

namespace {


EngineError parse_error(std::string reason) { return {EngineError::Kind::SdpParse, std::move(reason)}; }
EngineError inconsistent(std::string reason) { return {EngineError::Kind::SdpInconsistent, std::move(reason)}; }

std::optional<Direction> direction_from_name(std::string_view name) {
  if (name == "sendrecv") return Direction::SendRecv;
  if (name == "sendonly") return Direction::SendOnly;
  if (name == "recvonly") return Direction::RecvOnly;
  if (name == "inactive") return Direction::Inactive;
  return std::nullopt;
}

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "sendrecv";
}

std::optional<SetupRole> setup_from_name(std::string_view name) {
  if (name == "actpass") return SetupRole::ActPass;
  if (name == "active") return SetupRole::Active;
  if (name == "passive") return SetupRole::Passive;
  if (name == "holdconn") return SetupRole::HoldConn;
  return std::nullopt;
}

std::string_view setup_name(SetupRole role) {
  switch (role) {
    case SetupRole::ActPass: return "actpass";
    case SetupRole::Active: return "active";
    case SetupRole::Passive: return "passive";
    case SetupRole::HoldConn: return "holdconn";
  }
  return "actpass";
}

std::string_view extmap_direction_name(ExtmapDirection direction) {
  switch (direction) {
    case ExtmapDirection::SendRecv: return "sendrecv";
    case ExtmapDirection::SendOnly: return "sendonly";
    case ExtmapDirection::RecvOnly: return "recvonly";
    case ExtmapDirection::Inactive: return "inactive";
  }
  return "sendrecv";
}

std::string hex_fingerprint(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

std::optional<bool> parse_flag(std::string_view value) {
  if (value == "1") return true;
  if (value == "0") return false;
  return std::nullopt;
}

std::optional<uint32_t> parse_hex24(std::string_view value) {
  if (value.size() != 6) return std::nullopt;
  uint32_t out = 0;
  for (char c : value) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    out = out * 16 + static_cast<uint32_t>(digit);
  }
  return out;
}

// The RTP/AVP static payload types that browsers list (RFC 3551 §6), for sections that give
// them without an rtpmap.
std::optional<Rtpmap> static_payload(uint8_t pt) {
  switch (pt) {
    case 0: return Rtpmap{0, "PCMU", 8000, 1};
    case 8: return Rtpmap{8, "PCMA", 8000, 1};
    case 9: return Rtpmap{9, "G722", 8000, 1};
    case 13: return Rtpmap{13, "CN", 8000, 1};
    default: return std::nullopt;
  }
}

void apply_fmtp(PayloadType& payload, const Fmtp& fmtp) {
  payload.fmtp = fmtp.parameters;
  FormatParams& f = payload.params.format;
  for (const auto& [name, value] : fmtp.pairs) {
    if (iequals(name, "minptime"))
      f.minptime = parse_decimal<uint32_t>(value);
    else if (iequals(name, "useinbandfec"))
      f.useinbandfec = parse_flag(value);
    else if (iequals(name, "usedtx"))
      f.usedtx = parse_flag(value);
    else if (iequals(name, "level-asymmetry-allowed"))
      f.level_asymmetry_allowed = parse_flag(value);
    else if (iequals(name, "packetization-mode"))
      f.packetization_mode = parse_decimal<uint8_t>(value);
    else if (iequals(name, "profile-level-id"))
      f.profile_level_id = parse_hex24(value).value_or(UNPARSABLE_PROFILE_LEVEL_ID);
    else if (iequals(name, "profile-id"))
      f.profile_id = parse_decimal<uint8_t>(value);
    else if (iequals(name, "apt"))
      payload.apt = parse_decimal<uint8_t>(value);
  }
}

void apply_feedback(CodecParams& params, std::string_view feedback) {
  if (feedback == "transport-cc")
    params.fb_transport_cc = true;
  else if (feedback == "goog-remb")
    params.fb_goog_remb = true;
  else if (feedback == "ccm fir")
    params.fb_ccm_fir = true;
  else if (feedback == "nack")
    params.fb_nack = true;
  else if (feedback == "nack pli")
    params.fb_nack_pli = true;
}

struct SessionDefaults {
  std::optional<std::string> ice_ufrag, ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Sha256Fingerprint> fingerprint;
  std::vector<Fingerprint> other_fingerprints;
  std::optional<SetupRole> setup;
  std::optional<Direction> direction;
  std::vector<Extmap> extmaps;
};

std::expected<Sha256Fingerprint, EngineError> to_sha256(const Fingerprint& fp) {
  if (fp.bytes.size() != 32)
    return std::unexpected(parse_error(fmt::format("a=fingerprint:sha-256 has {} bytes, not 32", fp.bytes.size())));
  Sha256Fingerprint out{};
  std::copy(fp.bytes.begin(), fp.bytes.end(), out.begin());
  return out;
}

// Reads the attributes that the session and media levels share. Returns false when the
// attribute is none of them.
std::expected<bool, EngineError> read_transport_attribute(const Attribute& a, std::optional<std::string>& ufrag,
                                                          std::optional<std::string>& pwd,
                                                          std::vector<std::string>& options,
                                                          std::optional<Sha256Fingerprint>& fingerprint,
                                                          std::vector<Fingerprint>& other_fingerprints,
                                                          std::optional<SetupRole>& setup) {
  if (a.name == "ice-ufrag") {
    ufrag = a.value;
  } else if (a.name == "ice-pwd") {
    pwd = a.value;
  } else if (a.name == "ice-options") {
    options.clear();
    for (auto option : split_fields(a.value)) options.emplace_back(option);
  } else if (a.name == "fingerprint") {
    auto fp = parse_fingerprint(a.value);
    if (!fp) return std::unexpected(parse_error(fp.error()));
    if (fp->algorithm == "sha-256") {
      auto sha = to_sha256(*fp);
      if (!sha) return std::unexpected(sha.error());
      fingerprint = *sha;
    } else {
      other_fingerprints.push_back(std::move(*fp));
    }
  } else if (a.name == "setup") {
    setup = setup_from_name(a.value);
    if (!setup) return std::unexpected(parse_error(fmt::format("bad a=setup:{}", a.value)));
  } else {
    return false;
  }
  return true;
}

std::expected<MediaDescription, EngineError> read_media(const RawMedia& raw, const SessionDefaults& defaults,
                                                        bool& extmap_allow_mixed) {
  MediaDescription m;
  m.media = raw.media;
  m.port = raw.port;
  m.protocol = raw.protocol;
  const bool rtp_protocol = raw.protocol.find("RTP/") != std::string::npos;
  if ((raw.media == "audio" || raw.media == "video") && rtp_protocol)
    m.type = raw.media == "audio" ? MediaType::Audio : MediaType::Video;
  else if (raw.media == "application" && raw.protocol.find("SCTP") != std::string::npos)
    m.type = MediaType::Application;
  else
    m.type = MediaType::Other;

  if (m.is_rtp()) {
    for (const auto& format : raw.formats) {
      auto pt = parse_decimal<uint8_t>(format);
      if (!pt || *pt > 127)
        return std::unexpected(parse_error(fmt::format("bad payload type \"{}\" in the m= line {}", format, raw.line)));
      if (m.payload(*pt)) continue;
      PayloadType payload;
      payload.params.payload_type = *pt;
      if (auto known = static_payload(*pt)) {
        payload.encoding_name = known->encoding_name;
        payload.params.codec = codec_from_name(known->encoding_name);
        payload.params.clock_rate = known->clock_rate;
      }
      m.payloads.push_back(std::move(payload));
    }
  } else {
    m.formats = raw.formats;
  }

  auto find_payload = [&](uint8_t pt) -> PayloadType* {
    for (auto& p : m.payloads)
      if (p.params.payload_type == pt) return &p;
    return nullptr;
  };
  auto where = [&] {
    return m.mid ? fmt::format("media section {}", m.mid->view())
                 : fmt::format("the media section of line {}", raw.line);
  };

  std::set<uint8_t> mapped;
  std::vector<std::string> wildcard_feedback;
  std::vector<RtcpFb> feedback;
  std::vector<Fmtp> fmtps;
  std::optional<std::string> simulcast_text;

  for (const auto& a : raw.attributes) {
    auto transport = read_transport_attribute(a, m.ice_ufrag, m.ice_pwd, m.ice_options, m.fingerprint,
                                              m.other_fingerprints, m.setup);
    if (!transport) return std::unexpected(transport.error());
    if (*transport) continue;

    if (a.name == "mid") {
      auto mid = Mid::from(a.value);
      if (!mid || a.value.empty())
        return std::unexpected(parse_error(fmt::format("a=mid:{} is empty or longer than 16 bytes", a.value)));
      m.mid = *mid;
    } else if (auto direction = direction_from_name(a.name); direction && !a.has_value) {
      m.direction = *direction;
      m.direction_written = true;
    } else if (a.name == "candidate") {
      // A candidate we cannot read is skipped: ICE goes on with the others (RFC 8445 §5.1.1.1).
      if (auto candidate = parse_candidate(a.value)) m.candidates.push_back(std::move(*candidate));
    } else if (a.name == "end-of-candidates") {
      m.end_of_candidates = true;
    } else if (a.name == "bundle-only") {
      m.bundle_only = true;
    } else if (a.name == "extmap" && m.is_rtp()) {
      auto extmap = parse_extmap(a.value);
      if (!extmap) return std::unexpected(parse_error(extmap.error()));
      for (const auto& other : m.extmaps)
        if (other.id == extmap->id && other.uri != extmap->uri)
          return std::unexpected(inconsistent(
              fmt::format("{} maps extension id {} to both {} and {}", where(), extmap->id, other.uri, extmap->uri)));
      m.extmaps.push_back(std::move(*extmap));
    } else if (a.name == "extmap-allow-mixed") {
      extmap_allow_mixed = true;
    } else if (a.name == "msid") {
      auto msid = parse_msid(a.value);
      if (!msid) return std::unexpected(parse_error(msid.error()));
      m.msid = std::move(*msid);
    } else if (a.name == "rtcp-mux") {
      m.rtcp_mux = true;
    } else if (a.name == "rtcp-rsize") {
      m.rtcp_rsize = true;
    } else if (a.name == "rtpmap" && m.is_rtp()) {
      auto rtpmap = parse_rtpmap(a.value);
      if (!rtpmap) return std::unexpected(parse_error(rtpmap.error()));
      PayloadType* payload = find_payload(rtpmap->payload_type);
      if (!payload)
        return std::unexpected(inconsistent(fmt::format(
            "a=rtpmap for payload type {}, which the m= line of {} does not list", rtpmap->payload_type, where())));
      if (!mapped.insert(rtpmap->payload_type).second)
        return std::unexpected(
            inconsistent(fmt::format("two a=rtpmap lines for payload type {} in {}", rtpmap->payload_type, where())));
      payload->encoding_name = rtpmap->encoding_name;
      payload->params.codec = codec_from_name(rtpmap->encoding_name);
      payload->params.clock_rate = rtpmap->clock_rate;
      payload->params.channels = rtpmap->channels;
    } else if (a.name == "fmtp" && m.is_rtp()) {
      auto fmtp = parse_fmtp(a.value);
      if (!fmtp) return std::unexpected(parse_error(fmtp.error()));
      fmtps.push_back(std::move(*fmtp));
    } else if (a.name == "rtcp-fb" && m.is_rtp()) {
      auto fb = parse_rtcp_fb(a.value);
      if (!fb) return std::unexpected(parse_error(fb.error()));
      feedback.push_back(std::move(*fb));
    } else if (a.name == "ssrc" && m.is_rtp()) {
      auto ssrc = parse_ssrc(a.value);
      if (!ssrc) return std::unexpected(parse_error(ssrc.error()));
      auto it = std::find_if(m.ssrcs.begin(), m.ssrcs.end(), [&](const auto& s) { return s.ssrc == ssrc->ssrc; });
      if (it == m.ssrcs.end()) {
        m.ssrcs.push_back({ssrc->ssrc, {}, std::nullopt});
        it = std::prev(m.ssrcs.end());
      }
      if (ssrc->name == "cname")
        it->cname = ssrc->value;
      else if (ssrc->name == "msid")
        it->msid = ssrc->value;
    } else if (a.name == "ssrc-group" && m.is_rtp()) {
      auto group = parse_ssrc_group(a.value);
      if (!group) return std::unexpected(parse_error(group.error()));
      m.ssrc_groups.push_back(std::move(*group));
    } else if (a.name == "rid" && m.is_rtp()) {
      auto rid = parse_rid(a.value);
      if (!rid) return std::unexpected(parse_error(rid.error()));
      auto id = Rid::from(rid->id);
      if (!id || rid->id.empty())
        return std::unexpected(
            parse_error(fmt::format("a=rid:{} has an empty id or one longer than 8 bytes", a.value)));
      m.rids.push_back({*id, rid->send, rid->restrictions});
    } else if (a.name == "simulcast" && m.is_rtp()) {
      simulcast_text = a.value;
    } else if (a.name == "sctp-port") {
      auto port = parse_decimal<uint16_t>(a.value);
      if (!port) return std::unexpected(parse_error(fmt::format("bad a=sctp-port:{}", a.value)));
      m.sctp_port = *port;
    } else if (a.name == "max-message-size") {
      auto size = parse_decimal<uint32_t>(a.value);
      if (!size) return std::unexpected(parse_error(fmt::format("bad a=max-message-size:{}", a.value)));
      m.max_message_size = *size;
    } else {
      m.other_attributes.push_back(a);
    }
  }

  // Session-level values apply where the section gives none (RFC 8839 §5.4, RFC 8122 §5,
  // RFC 4145 §4, RFC 8866 §6.7, RFC 8285 §5).
  if (!m.ice_ufrag) m.ice_ufrag = defaults.ice_ufrag;
  if (!m.ice_pwd) m.ice_pwd = defaults.ice_pwd;
  if (m.ice_options.empty()) m.ice_options = defaults.ice_options;
  if (!m.fingerprint) m.fingerprint = defaults.fingerprint;
  if (m.other_fingerprints.empty()) m.other_fingerprints = defaults.other_fingerprints;
  if (!m.setup) m.setup = defaults.setup;
  if (!m.direction_written && defaults.direction) {
    m.direction = *defaults.direction;
    m.direction_written = true;
  }
  if (m.is_rtp())
    for (const auto& extmap : defaults.extmaps)
      if (std::none_of(m.extmaps.begin(), m.extmaps.end(), [&](const auto& e) { return e.id == extmap.id; }))
        m.extmaps.push_back(extmap);

  for (const auto& fmtp : fmtps) {
    auto pt = parse_decimal<uint8_t>(fmtp.format);
    PayloadType* payload = pt ? find_payload(*pt) : nullptr;
    if (!payload)
      return std::unexpected(inconsistent(
          fmt::format("a=fmtp for payload type {}, which the m= line of {} does not list", fmtp.format, where())));
    // One line per payload type: we write one back, so a second would lose what the first said.
    if (payload->fmtp)
      return std::unexpected(
          inconsistent(fmt::format("a second a=fmtp for payload type {} in {}", fmtp.format, where())));
    apply_fmtp(*payload, fmtp);
  }
  for (const auto& fb : feedback) {
    if (!fb.payload_type) {
      wildcard_feedback.push_back(fb.feedback);
      continue;
    }
    PayloadType* payload = find_payload(*fb.payload_type);
    if (!payload)
      return std::unexpected(inconsistent(fmt::format(
          "a=rtcp-fb for payload type {}, which the m= line of {} does not list", *fb.payload_type, where())));
    payload->feedback.push_back(fb.feedback);
    apply_feedback(payload->params, fb.feedback);
  }
  for (auto& payload : m.payloads) {
    for (const auto& fb : wildcard_feedback) apply_feedback(payload.params, fb);
    if (payload.params.codec != Codec::Rtx) continue;
    if (!payload.apt)
      return std::unexpected(
          inconsistent(fmt::format("RTX payload type {} in {} has no apt", payload.params.payload_type, where())));
    PayloadType* repaired = find_payload(*payload.apt);
    if (!repaired)
      return std::unexpected(
          inconsistent(fmt::format("RTX payload type {} in {} repairs payload type {}, which is not listed",
                                   payload.params.payload_type, where(), *payload.apt)));
    repaired->params.rtx_payload_type = payload.params.payload_type;
  }
  // Feedback given for every payload type is written once per payload type.
  for (auto& payload : m.payloads)
    for (const auto& fb : wildcard_feedback) payload.feedback.push_back(fb);

  if (simulcast_text) {
    auto simulcast = parse_simulcast(*simulcast_text);
    if (!simulcast) return std::unexpected(parse_error(simulcast.error()));
    SimulcastDescription out;
    for (auto [list, send, target] :
         {std::tuple{&simulcast->send, true, &out.send}, std::tuple{&simulcast->recv, false, &out.recv}}) {
      // A copy: clang before 16 cannot capture a structured binding in a lambda.
      const bool sending = send;
      for (const auto& id : *list) {
        // RFC 8853 §5.1: every rid of a=simulcast is declared by an a=rid of the same direction.
        auto declared =
            std::find_if(m.rids.begin(), m.rids.end(), [&](const auto& r) { return r.id == id && r.send == sending; });
        if (declared == m.rids.end())
          return std::unexpected(inconsistent(fmt::format("a=simulcast in {} names rid {} without an a=rid:{} {}",
                                                          where(), id, id, send ? "send" : "recv")));
        target->push_back(declared->id);
      }
    }
    m.simulcast = std::move(out);
  }
  return m;
}

void write_payload(std::string& out, const PayloadType& p) {
  const uint8_t pt = p.params.payload_type;
  if (!p.encoding_name.empty()) {
    out += fmt::format("a=rtpmap:{} {}/{}", pt, p.encoding_name, p.params.clock_rate);
    if (p.params.channels) out += fmt::format("/{}", *p.params.channels);
    out += "\r\n";
  }
  for (const auto& fb : p.feedback) out += fmt::format("a=rtcp-fb:{} {}\r\n", pt, fb);
  if (p.fmtp) out += fmt::format("a=fmtp:{} {}\r\n", pt, *p.fmtp);
}

void write_media(std::string& out, const MediaDescription& m) {
  out += fmt::format("m={} {} {}", m.media, m.port, m.protocol);
  if (m.is_rtp()) {
    for (const auto& p : m.payloads) out += fmt::format(" {}", p.params.payload_type);
  } else {
    for (const auto& f : m.formats) out += " " + f;
  }
  out += "\r\nc=IN IP4 0.0.0.0\r\n";
  for (const auto& c : m.candidates) out += "a=candidate:" + write_candidate(c) + "\r\n";
  if (m.end_of_candidates) out += "a=end-of-candidates\r\n";
  if (m.ice_ufrag) out += "a=ice-ufrag:" + *m.ice_ufrag + "\r\n";
  if (m.ice_pwd) out += "a=ice-pwd:" + *m.ice_pwd + "\r\n";
  if (!m.ice_options.empty()) {
    out += "a=ice-options:";
    for (size_t i = 0; i < m.ice_options.size(); ++i) out += (i ? " " : "") + m.ice_options[i];
    out += "\r\n";
  }
  if (m.fingerprint) out += "a=fingerprint:sha-256 " + hex_fingerprint(*m.fingerprint) + "\r\n";
  for (const auto& fp : m.other_fingerprints)
    out += "a=fingerprint:" + fp.algorithm + " " + hex_fingerprint(fp.bytes) + "\r\n";
  if (m.setup) out += fmt::format("a=setup:{}\r\n", setup_name(*m.setup));
  if (m.mid) out += fmt::format("a=mid:{}\r\n", m.mid->view());
  if (m.bundle_only) out += "a=bundle-only\r\n";

  if (m.is_rtp()) {
    for (const auto& e : m.extmaps) {
      out += fmt::format("a=extmap:{}", e.id);
      if (e.direction) out += fmt::format("/{}", extmap_direction_name(*e.direction));
      out += " " + e.uri;
      if (!e.attributes.empty()) out += " " + e.attributes;
      out += "\r\n";
    }
    if (m.direction_written) out += fmt::format("a={}\r\n", direction_name(m.direction));
    if (m.msid) out += "a=msid:" + m.msid->stream + (m.msid->track.empty() ? "" : " " + m.msid->track) + "\r\n";
    if (m.rtcp_mux) out += "a=rtcp-mux\r\n";
    if (m.rtcp_rsize) out += "a=rtcp-rsize\r\n";
    std::vector<bool> written(m.payloads.size(), false);
    for (size_t i = 0; i < m.payloads.size(); ++i) {
      const auto& p = m.payloads[i];
      if (p.params.codec == Codec::Rtx && p.apt && m.payload(*p.apt)) continue;
      write_payload(out, p);
      if (p.params.rtx_payload_type)
        if (const PayloadType* rtx = m.payload(*p.params.rtx_payload_type)) write_payload(out, *rtx);
    }
    for (const auto& s : m.ssrcs) {
      out += fmt::format("a=ssrc:{} cname:{}\r\n", s.ssrc, s.cname);
      if (s.msid) out += fmt::format("a=ssrc:{} msid:{}\r\n", s.ssrc, *s.msid);
    }
    for (const auto& g : m.ssrc_groups) {
      out += "a=ssrc-group:" + g.semantics;
      for (uint32_t ssrc : g.ssrcs) out += fmt::format(" {}", ssrc);
      out += "\r\n";
    }
    for (const auto& r : m.rids) {
      out += fmt::format("a=rid:{} {}", r.id.view(), r.send ? "send" : "recv");
      if (!r.restrictions.empty()) out += " " + r.restrictions;
      out += "\r\n";
    }
    if (m.simulcast) {
      out += "a=simulcast:";
      bool first_list = true;
      for (auto [name, list] : {std::pair{"send", &m.simulcast->send}, std::pair{"recv", &m.simulcast->recv}}) {
        if (list->empty()) continue;
        out += (first_list ? "" : " ") + std::string(name) + " ";
        for (size_t i = 0; i < list->size(); ++i) out += (i ? ";" : "") + (*list)[i].str();
        first_list = false;
      }
      out += "\r\n";
    }
  }
  if (m.sctp_port) out += fmt::format("a=sctp-port:{}\r\n", *m.sctp_port);
  if (m.max_message_size) out += fmt::format("a=max-message-size:{}\r\n", *m.max_message_size);
  for (const auto& a : m.other_attributes) out += "a=" + a.name + (a.has_value ? ":" + a.value : "") + "\r\n";
}

}  // namespace

const PayloadType* MediaDescription::payload(uint8_t number) const {
  for (const auto& p : payloads)
    if (p.params.payload_type == number) return &p;
  return nullptr;
}

const std::vector<Mid>* SessionDescription::bundle_group_of(const Mid& mid) const {
  for (const auto& group : bundle_groups)
    if (std::find(group.begin(), group.end(), mid) != group.end()) return &group;
  return nullptr;
}

Codec codec_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, Codec> NAMES[] = {
      {"opus", Codec::Opus},
      {"VP8", Codec::Vp8},
      {"VP9", Codec::Vp9},
      {"H264", Codec::H264},
      {"H265", Codec::H265},
      {"AV1", Codec::Av1},
      {"PCMU", Codec::Pcmu},
      {"PCMA", Codec::Pcma},
      {"G722", Codec::G722},
      {"red", Codec::Red},
      {"ulpfec", Codec::Ulpfec},
      {"CN", Codec::Cn},
      {"telephone-event", Codec::TelephoneEvent},
      {"rtx", Codec::Rtx},
  };
  for (const auto& [text, codec] : NAMES)
    if (iequals(text, name)) return codec;
  return Codec::Unknown;
}

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::Opus: return "opus";
    case Codec::Vp8: return "VP8";
    case Codec::Vp9: return "VP9";
    case Codec::H264: return "H264";
    case Codec::H265: return "H265";
    case Codec::Av1: return "AV1";
    case Codec::Pcmu: return "PCMU";
    case Codec::Pcma: return "PCMA";
    case Codec::G722: return "G722";
    case Codec::Red: return "red";
    case Codec::Ulpfec: return "ulpfec";
    case Codec::Cn: return "CN";
    case Codec::TelephoneEvent: return "telephone-event";
    case Codec::Rtx: return "rtx";
    case Codec::Unknown: return "unknown";
  }
  return "unknown";
}

std::vector<std::string> feedback_values(const CodecParams& p) {
  std::vector<std::string> out;
  if (p.fb_transport_cc) out.emplace_back("transport-cc");
  if (p.fb_goog_remb) out.emplace_back("goog-remb");
  if (p.fb_ccm_fir) out.emplace_back("ccm fir");
  if (p.fb_nack) out.emplace_back("nack");
  if (p.fb_nack_pli) out.emplace_back("nack pli");
  return out;
}

std::string format_params_text(const FormatParams& f) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!out.empty()) out += ';';
    out += name;
    out += '=';
    out += value;
  };
  if (f.minptime) add("minptime", std::to_string(*f.minptime));
  if (f.useinbandfec) add("useinbandfec", *f.useinbandfec ? "1" : "0");
  if (f.usedtx) add("usedtx", *f.usedtx ? "1" : "0");
  if (f.level_asymmetry_allowed) add("level-asymmetry-allowed", *f.level_asymmetry_allowed ? "1" : "0");
  if (f.packetization_mode) add("packetization-mode", std::to_string(*f.packetization_mode));
  if (f.profile_level_id) add("profile-level-id", fmt::format("{:06x}", *f.profile_level_id));
  if (f.profile_id) add("profile-id", std::to_string(*f.profile_id));
  return out;
}

std::expected<SessionDescription, EngineError> parse_description(std::string_view text) {
  auto raw = parse_lines(text);
  if (!raw) return std::unexpected(parse_error(raw.error()));

  SessionDescription d;
  if (raw->origin) {
    auto fields = split_fields(*raw->origin);
    if (fields.size() != 6) return std::unexpected(parse_error(fmt::format("bad o= line \"{}\"", *raw->origin)));
    d.origin.username = std::string(fields[0]);
    // Session ids beyond 64 bits are legal SDP but unused here; they read as 0.
    d.origin.session_id = parse_decimal<uint64_t>(fields[1]).value_or(0);
    d.origin.session_version = parse_decimal<uint64_t>(fields[2]).value_or(0);
    d.origin.address = fmt::format("{} {} {}", fields[3], fields[4], fields[5]);
  }
  if (raw->session_name) d.session_name = *raw->session_name;

  SessionDefaults defaults;
  for (const auto& a : raw->attributes) {
    auto transport = read_transport_attribute(a, defaults.ice_ufrag, defaults.ice_pwd, defaults.ice_options,
                                              defaults.fingerprint, defaults.other_fingerprints, defaults.setup);
    if (!transport) return std::unexpected(transport.error());
    if (*transport) continue;
    if (a.name == "group") {
      auto group = parse_group(a.value);
      if (!group) return std::unexpected(parse_error(group.error()));
      if (group->semantics != "BUNDLE") {
        d.other_attributes.push_back(a);
        continue;
      }
      std::vector<Mid> mids;
      for (const auto& tag : group->tags) {
        auto mid = Mid::from(tag);
        if (!mid)
          return std::unexpected(parse_error(fmt::format("a=group:BUNDLE names a mid longer than 16 bytes: {}", tag)));
        mids.push_back(*mid);
      }
      d.bundle_groups.push_back(std::move(mids));
    } else if (a.name == "extmap-allow-mixed") {
      d.extmap_allow_mixed = true;
    } else if (a.name == "msid-semantic") {
      auto fields = split_fields(a.value);
      if (!fields.empty() && fields[0] == "WMS") {
        std::vector<std::string> streams;
        for (size_t i = 1; i < fields.size(); ++i) streams.emplace_back(fields[i]);
        d.msid_semantic_streams = std::move(streams);
      } else {
        d.other_attributes.push_back(a);
      }
    } else if (auto direction = direction_from_name(a.name); direction && !a.has_value) {
      defaults.direction = *direction;
    } else if (a.name == "extmap") {
      auto extmap = parse_extmap(a.value);
      if (!extmap) return std::unexpected(parse_error(extmap.error()));
      defaults.extmaps.push_back(std::move(*extmap));
    } else {
      d.other_attributes.push_back(a);
    }
  }

  for (const auto& raw_media : raw->media) {
    auto media = read_media(raw_media, defaults, d.extmap_allow_mixed);
    if (!media) return std::unexpected(media.error());
    d.media.push_back(std::move(*media));
  }

  // Consistency (RFC 8843 §7, RFC 8829 §5.8).
  std::set<std::string> mids;
  for (size_t i = 0; i < d.media.size(); ++i) {
    const auto& m = d.media[i];
    if (!m.mid) {
      if (!d.bundle_groups.empty())
        return std::unexpected(inconsistent(
            fmt::format("media section {} (the m= line {}) has no a=mid in a BUNDLE session", i, raw->media[i].line)));
      continue;
    }
    if (!mids.insert(m.mid->str()).second)
      return std::unexpected(inconsistent(fmt::format("two media sections with a=mid:{}", m.mid->view())));
  }
  for (const auto& group : d.bundle_groups)
    for (const auto& mid : group)
      if (!mids.contains(mid.str()))
        return std::unexpected(
            inconsistent(fmt::format("a=group:BUNDLE names mid {}, which no media section has", mid.view())));
  return d;
}

std::string SessionDescription::to_sdp_string() const {
  std::string out;
  out.reserve(4096);
  out += "v=0\r\n";
  out += fmt::format("o={} {} {} {}\r\n", origin.username, origin.session_id, origin.session_version, origin.address);
  out += "s=" + session_name + "\r\nt=0 0\r\n";
  for (const auto& group : bundle_groups) {
    out += "a=group:BUNDLE";
    for (const auto& mid : group) out += " " + mid.str();
    out += "\r\n";
  }
  if (extmap_allow_mixed) out += "a=extmap-allow-mixed\r\n";
  if (msid_semantic_streams) {
    out += "a=msid-semantic: WMS";
    for (const auto& s : *msid_semantic_streams) out += " " + s;
    out += "\r\n";
  }
  for (const auto& a : other_attributes) out += "a=" + a.name + (a.has_value ? ":" + a.value : "") + "\r\n";
  for (const auto& m : media) write_media(out, m);
  return out;
}

}  // namespace vorn::engine::sdp
