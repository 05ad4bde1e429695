#pragma once
// The vocabulary that negotiation and the transport layers share: roles, candidates, the
// certificate fingerprint and the SCTP port. Negotiation writes these values from the
// descriptions; ICE, DTLS and SCTP take them as they are, so each has one definition here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/address.h"

namespace vorn::engine {

enum class Transport : uint8_t { Udp };

// RFC 8445 §6.1.1: the side that offered first controls.
enum class IceRole : uint8_t { Controlling, Controlled };

// Client sends the ClientHello (a=setup:active), Server waits for it (a=setup:passive), RFC 8842.
enum class DtlsRole : uint8_t { Client, Server };

// RFC 8445 §5.1.1 (SDP tokens host, srflx, prflx, relay).
enum class CandidateType : uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };

// What ICE keeps of the remote candidates; negotiation keeps no more than this either, so a
// description with a flood of candidates costs no more than one with 32.
inline constexpr size_t MAX_REMOTE_CANDIDATES = 32;

struct LocalCandidate {
  SocketAddr address;
  uint32_t priority = 0;
  std::string foundation;
};

struct RemoteCandidate {
  SocketAddr address;
  uint32_t priority = 0;
  CandidateType type = CandidateType::Host;
  std::string foundation;
  friend bool operator==(const RemoteCandidate&, const RemoteCandidate&) = default;
};

// SHA-256 of a DER certificate: what a=fingerprint:sha-256 carries and DTLS checks (RFC 8122).
using Sha256Fingerprint = std::array<uint8_t, 32>;

// RFC 8841 §5: the port that a missing a=sctp-port stands for, and the one the engine uses.
inline constexpr uint16_t SCTP_PORT = 5000;
// Our a=max-message-size: the largest data-channel message we send or take.
inline constexpr size_t MAX_MESSAGE_SIZE = 262144;

}  // namespace vorn::engine
