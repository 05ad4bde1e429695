#include "engine/sdp/attributes.h"

#include "engine/sdp/sdp_lines.h"
#include <fmt/format.h>

namespace vorn::engine::sdp {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<uint8_t> parse_payload_type(std::string_view text) {
  auto pt = parse_decimal<uint8_t>(text);
  if (!pt || *pt > 127) return std::nullopt;
  return pt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t end = text.find(separator, at);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::expected<Rtpmap, std::string> parse_rtpmap(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.size() != 2) return std::unexpected(fmt::format("bad a=rtpmap:{}", value));
  auto pt = parse_payload_type(fields[0]);
  if (!pt) return std::unexpected(fmt::format("bad payload type in a=rtpmap:{}", value));
  auto parts = split(fields[1], '/');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
    return std::unexpected(fmt::format("bad encoding in a=rtpmap:{}", value));
  Rtpmap out;
  out.payload_type = *pt;
  out.encoding_name = std::string(parts[0]);
  auto rate = parse_decimal<uint32_t>(parts[1]);
  if (!rate || *rate == 0) return std::unexpected(fmt::format("bad clock rate in a=rtpmap:{}", value));
  out.clock_rate = *rate;
  if (parts.size() == 3) {
    auto channels = parse_decimal<uint8_t>(parts[2]);
    if (!channels || *channels == 0) return std::unexpected(fmt::format("bad channel count in a=rtpmap:{}", value));
    out.channels = *channels;
  }
  return out;
}

std::expected<Fmtp, std::string> parse_fmtp(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0) return std::unexpected(fmt::format("bad a=fmtp:{}", value));
  Fmtp out;
  out.format = std::string(value.substr(0, space));
  std::string_view parameters = trim(value.substr(space + 1));
  out.parameters = std::string(parameters);
  for (std::string_view part : split(parameters, ';')) {
    part = trim(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.pairs.emplace_back(std::string(part), std::string());
    } else {
      out.pairs.emplace_back(std::string(trim(part.substr(0, eq))), std::string(trim(part.substr(eq + 1))));
    }
  }
  return out;
}

std::expected<RtcpFb, std::string> parse_rtcp_fb(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::unexpected(fmt::format("bad a=rtcp-fb:{}", value));
  RtcpFb out;
  std::string_view pt = value.substr(0, space);
  if (pt != "*") {
    auto number = parse_payload_type(pt);
    if (!number) return std::unexpected(fmt::format("bad payload type in a=rtcp-fb:{}", value));
    out.payload_type = *number;
  }
  out.feedback = std::string(trim(value.substr(space + 1)));
  if (out.feedback.empty()) return std::unexpected(fmt::format("bad a=rtcp-fb:{}", value));
  return out;
}

std::expected<Extmap, std::string> parse_extmap(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.size() < 2) return std::unexpected(fmt::format("bad a=extmap:{}", value));
  Extmap out;
  std::string_view id = fields[0];
  if (auto slash = id.find('/'); slash != std::string_view::npos) {
    std::string_view direction = id.substr(slash + 1);
    if (direction == "sendrecv")
      out.direction = ExtmapDirection::SendRecv;
    else if (direction == "sendonly")
      out.direction = ExtmapDirection::SendOnly;
    else if (direction == "recvonly")
      out.direction = ExtmapDirection::RecvOnly;
    else if (direction == "inactive")
      out.direction = ExtmapDirection::Inactive;
    else
      return std::unexpected(fmt::format("bad direction in a=extmap:{}", value));
    id = id.substr(0, slash);
  }
  // RFC 8285 §4.2/§4.3: one-byte ids are 1-14, two-byte ids 1-255.
  auto number = parse_decimal<uint16_t>(id);
  if (!number || *number == 0 || *number > 255) return std::unexpected(fmt::format("bad id in a=extmap:{}", value));
  out.id = *number;
  out.uri = std::string(fields[1]);
  for (size_t i = 2; i < fields.size(); ++i) {
    if (!out.attributes.empty()) out.attributes += ' ';
    out.attributes += fields[i];
  }
  return out;
}

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relayed: return "relay";
  }
  return "host";
}

std::expected<Candidate, std::string> parse_candidate(std::string_view value) {
  if (value.starts_with("candidate:")) value.remove_prefix(10);
  auto fields = split_fields(value);
  auto bad = [&](std::string_view what) {
    return std::unexpected(fmt::format("bad {} in a=candidate:{}", what, value));
  };
  if (fields.size() < 8 || fields[6] != "typ") return bad("layout");
  Candidate out;
  out.foundation = std::string(fields[0]);
  auto component = parse_decimal<uint16_t>(fields[1]);
  if (!component || *component == 0) return bad("component");
  out.component = *component;
  out.transport = lower(fields[2]);
  auto priority = parse_decimal<uint32_t>(fields[3]);
  if (!priority) return bad("priority");
  out.priority = *priority;
  out.address = std::string(fields[4]);
  if (out.address.empty()) return bad("address");
  out.ip = IpAddr::parse(out.address);
  auto port = parse_decimal<uint16_t>(fields[5]);
  if (!port) return bad("port");
  out.port = *port;
  std::string type = lower(fields[7]);
  if (type == "host")
    out.type = CandidateType::Host;
  else if (type == "srflx")
    out.type = CandidateType::ServerReflexive;
  else if (type == "prflx")
    out.type = CandidateType::PeerReflexive;
  else if (type == "relay")
    out.type = CandidateType::Relayed;
  else
    return bad("type");
  for (size_t i = 8; i + 1 < fields.size(); i += 2) {
    if (fields[i] == "raddr") {
      out.related_address = std::string(fields[i + 1]);
    } else if (fields[i] == "rport") {
      auto related = parse_decimal<uint16_t>(fields[i + 1]);
      if (!related) return bad("rport");
      out.related_port = *related;
    } else {
      out.extensions.emplace_back(std::string(fields[i]), std::string(fields[i + 1]));
    }
  }
  if (fields.size() % 2 != 0) return bad("extension list");
  return out;
}

std::string write_candidate(const Candidate& c) {
  std::string out = fmt::format("{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                                c.address, c.port, candidate_type_name(c.type));
  if (c.related_address) out += " raddr " + *c.related_address;
  if (c.related_port) out += fmt::format(" rport {}", *c.related_port);
  for (const auto& [name, value] : c.extensions) out += " " + name + " " + value;
  return out;
}

std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.size() != 2) return std::unexpected(fmt::format("bad a=fingerprint:{}", value));
  Fingerprint out;
  out.algorithm = lower(fields[0]);
  for (std::string_view part : split(fields[1], ':')) {
    if (part.size() != 2 || hex_digit(part[0]) < 0 || hex_digit(part[1]) < 0)
      return std::unexpected(fmt::format("bad hex in a=fingerprint:{}", value));
    out.bytes.push_back(static_cast<uint8_t>(hex_digit(part[0]) * 16 + hex_digit(part[1])));
  }
  return out;
}

std::expected<SsrcAttribute, std::string> parse_ssrc(std::string_view value) {
  size_t space = value.find(' ');
  auto ssrc = parse_decimal<uint32_t>(value.substr(0, space));
  if (!ssrc || space == std::string_view::npos) return std::unexpected(fmt::format("bad a=ssrc:{}", value));
  SsrcAttribute out;
  out.ssrc = *ssrc;
  std::string_view rest = trim(value.substr(space + 1));
  size_t colon = rest.find(':');
  out.name = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) out.value = std::string(rest.substr(colon + 1));
  if (out.name.empty()) return std::unexpected(fmt::format("bad a=ssrc:{}", value));
  return out;
}

std::expected<SsrcGroup, std::string> parse_ssrc_group(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.size() < 2) return std::unexpected(fmt::format("bad a=ssrc-group:{}", value));
  SsrcGroup out;
  out.semantics = std::string(fields[0]);
  for (size_t i = 1; i < fields.size(); ++i) {
    auto ssrc = parse_decimal<uint32_t>(fields[i]);
    if (!ssrc) return std::unexpected(fmt::format("bad SSRC in a=ssrc-group:{}", value));
    out.ssrcs.push_back(*ssrc);
  }
  return out;
}

std::expected<RidAttribute, std::string> parse_rid(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.size() < 2) return std::unexpected(fmt::format("bad a=rid:{}", value));
  RidAttribute out;
  out.id = std::string(fields[0]);
  if (fields[1] == "send")
    out.send = true;
  else if (fields[1] == "recv")
    out.send = false;
  else
    return std::unexpected(fmt::format("bad direction in a=rid:{}", value));
  for (size_t i = 2; i < fields.size(); ++i) {
    if (!out.restrictions.empty()) out.restrictions += ' ';
    out.restrictions += fields[i];
  }
  return out;
}

std::expected<SimulcastAttribute, std::string> parse_simulcast(std::string_view value) {
  auto fields = split_fields(value);
  SimulcastAttribute out;
  bool seen_send = false, seen_recv = false;
  for (size_t i = 0; i < fields.size(); i += 2) {
    if (i + 1 >= fields.size()) return std::unexpected(fmt::format("bad a=simulcast:{}", value));
    std::vector<std::string>* list = nullptr;
    if (fields[i] == "send" && !seen_send) {
      list = &out.send;
      seen_send = true;
    } else if (fields[i] == "recv" && !seen_recv) {
      list = &out.recv;
      seen_recv = true;
    } else {
      return std::unexpected(fmt::format("bad direction in a=simulcast:{}", value));
    }
    std::string_view streams = fields[i + 1];
    // Drafts before RFC 8853 (old Firefox) wrote "rid=" before the list.
    if (streams.starts_with("rid=")) streams.remove_prefix(4);
    for (std::string_view alternative : split(streams, ';')) {
      std::string_view first = split(alternative, ',').front();
      if (first.starts_with('~')) first.remove_prefix(1);
      if (first.empty()) return std::unexpected(fmt::format("empty rid in a=simulcast:{}", value));
      list->emplace_back(first);
    }
  }
  if (!seen_send && !seen_recv) return std::unexpected(fmt::format("bad a=simulcast:{}", value));
  return out;
}

std::expected<Group, std::string> parse_group(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.empty()) return std::unexpected(fmt::format("bad a=group:{}", value));
  Group out;
  out.semantics = std::string(fields[0]);
  for (size_t i = 1; i < fields.size(); ++i) out.tags.emplace_back(fields[i]);
  return out;
}

std::expected<Msid, std::string> parse_msid(std::string_view value) {
  auto fields = split_fields(value);
  if (fields.empty() || fields.size() > 2) return std::unexpected(fmt::format("bad a=msid:{}", value));
  Msid out;
  out.stream = std::string(fields[0]);
  if (fields.size() == 2) out.track = std::string(fields[1]);
  return out;
}

}  // namespace vorn::engine::sdp
