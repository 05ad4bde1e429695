#include "engine/types.h"

namespace vorn::engine {

namespace {

std::string_view kind_name(EngineError::Kind kind) {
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

std::string_view display_prefix(EngineError::Kind kind) {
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

}  // namespace

std::string EngineError::display() const { return std::string(display_prefix(kind)) + detail; }

std::string EngineError::debug() const {
  std::string out(kind_name(kind));
  out += "(\"";
  for (char c : detail) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace vorn::engine
