#include "engine/negotiation/own_description.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/negotiation/direction.h"
#include "engine/negotiation/payload_numbering.h"

namespace vorn::engine::negotiation {

namespace {

using sdp::MediaDescription;
using sdp::MediaType;
using sdp::PayloadType;
using sdp::SetupRole;

SetupRole setup_for(const std::optional<DtlsRole>& role) {
  if (!role) return SetupRole::ActPass;
  return *role == DtlsRole::Client ? SetupRole::Active : SetupRole::Passive;
}

PayloadType table_payload(const CodecParams& entry) {
  PayloadType p;
  p.params = entry;
  p.params.rtx_payload_type.reset();
  p.encoding_name = std::string(sdp::codec_name(entry.codec));
  p.feedback = sdp::feedback_values(entry);
  if (auto text = sdp::format_params_text(entry.format); !text.empty()) p.fmtp = std::move(text);
  return p;
}

PayloadType rtx_payload(const CodecParams& entry) {
  PayloadType p;
  p.params.payload_type = *entry.rtx_payload_type;
  p.params.codec = Codec::Rtx;
  p.params.clock_rate = entry.clock_rate;
  p.encoding_name = "rtx";
  p.apt = entry.payload_type;
  p.fmtp = fmt::format("apt={}", entry.payload_type);
  return p;
}

}  // namespace

sdp::SessionDescription describe(const transport::NegotiatedTransport& transport, const Negotiation& neg,
                                 const std::vector<NegotiatedMedia>& sections, bool offer) {
  sdp::SessionDescription d;
  d.origin.session_id = neg.session_id;
  d.extmap_allow_mixed = true;
  std::vector<Mid> bundle;
  std::vector<std::string> streams;
  bool candidate_written = false;
  const SetupRole setup = setup_for(transport.dtls_role);

  for (const auto& s : sections) {
    MediaDescription m;
    m.mid = s.mid;
    if (s.rejected) {
      m.type = MediaType::Other;
      m.media = s.rejected_media;
      m.port = 0;
      m.protocol = s.rejected_protocol;
      m.formats = {s.rejected_format};
      d.media.push_back(std::move(m));
      continue;
    }
    bundle.push_back(s.mid);
    if (!candidate_written && transport.host_candidate) {
      const auto& host = *transport.host_candidate;
      sdp::Candidate c;
      c.foundation = host.foundation;
      c.component = 1;
      c.transport = "udp";
      c.priority = host.priority;
      c.address = host.address.ip.to_string();
      c.port = host.address.port;
      c.type = CandidateType::Host;
      m.candidates.push_back(std::move(c));
      candidate_written = true;
    }
    m.port = 9;
    m.ice_ufrag = transport.local_ufrag;
    m.ice_pwd = transport.local_pwd;
    m.ice_options = {"trickle"};
    m.fingerprint = transport.certificate->fingerprint();
    m.setup = setup;

    if (s.kind == SectionKind::Application) {
      m.type = MediaType::Application;
      m.media = "application";
      m.protocol = "UDP/DTLS/SCTP";
      m.formats = {"webrtc-datachannel"};
      m.sctp_port = SCTP_PORT;
      m.max_message_size = MAX_MESSAGE_SIZE;
      d.media.push_back(std::move(m));
      continue;
    }

    m.type = s.kind == SectionKind::Video ? MediaType::Video : MediaType::Audio;
    m.media = s.kind == SectionKind::Video ? "video" : "audio";
    m.protocol = "UDP/TLS/RTP/SAVPF";
    for (const auto& [id, uri] : s.extensions) m.extmaps.push_back({id, std::nullopt, uri, {}});
    m.direction = offer ? s.intent : s.direction;
    m.direction_written = true;
    const bool sending = s.send && sends(m.direction);
    if (sending) {
      m.msid = sdp::Msid{s.send->stream_id, s.send->track_id};
      if (std::find(streams.begin(), streams.end(), s.send->stream_id) == streams.end())
        streams.push_back(s.send->stream_id);
    }
    m.rtcp_mux = true;
    for (const auto& entry : neg.codecs) {
      if (std::find(s.payload_types.begin(), s.payload_types.end(), entry.payload_type) == s.payload_types.end())
        continue;
      if (entry_kind(entry) != s.media_kind()) continue;
      PayloadType p = table_payload(entry);
      const bool with_rtx = entry.rtx_payload_type &&
                            std::find(s.rtx_for.begin(), s.rtx_for.end(), entry.payload_type) != s.rtx_for.end();
      if (with_rtx) p.params.rtx_payload_type = entry.rtx_payload_type;
      m.payloads.push_back(std::move(p));
      if (with_rtx) m.payloads.push_back(rtx_payload(entry));
    }
    if (sending && s.send->simulcast.empty()) {
      const std::string msid = s.send->stream_id + " " + s.send->track_id;
      m.ssrcs.push_back({s.send->ssrc, neg.cname, msid});
      if (s.send->rtx_ssrc) {
        m.ssrcs.push_back({*s.send->rtx_ssrc, neg.cname, msid});
        m.ssrc_groups.push_back({"FID", {s.send->ssrc, *s.send->rtx_ssrc}});
      }
    }
    // RFC 8853 §5.3: the receiving side lists the layers it accepts with "recv".
    sdp::SimulcastDescription simulcast;
    if (sending)
      for (const auto& rid : s.send->simulcast) {
        m.rids.push_back({rid, true, {}});
        simulcast.send.push_back(rid);
      }
    if (receives(m.direction))
      for (const auto& rid : s.remote_rids) {
        m.rids.push_back({rid, false, {}});
        simulcast.recv.push_back(rid);
      }
    if (!simulcast.send.empty() || !simulcast.recv.empty()) m.simulcast = std::move(simulcast);
    d.media.push_back(std::move(m));
  }
  if (!bundle.empty()) d.bundle_groups.push_back(std::move(bundle));
  d.msid_semantic_streams = std::move(streams);
  return d;
}

}  // namespace vorn::engine::negotiation
