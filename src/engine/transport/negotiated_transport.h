#pragma once
// What negotiation settles for the transport of one connection: everything ICE, DTLS and SCTP
// need. Negotiation writes it when a description is applied (a copy, committed only when the
// whole description was accepted, so keep it copyable); the transport stack only reads it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/transport_types.h"
#include "engine/dtls/certificate.h"

namespace vorn::engine::transport {

// The negotiated transport of the connection: everything ICE, DTLS and SCTP need.
struct NegotiatedTransport {
  // Set by the first exchange: controlled when the remote side offered first (RFC 8445 §6.1.1).
  std::optional<IceRole> ice_role;
  std::string local_ufrag;
  std::string local_pwd;
  // From the latest remote description; a change of either means the remote restarted ICE.
  std::string remote_ufrag;
  std::string remote_pwd;
  // UDP candidates of component 1 from every remote description, without duplicates. Names
  // that are no IP literal (mDNS ".local" names, which we cannot resolve) and TCP are skipped.
  std::vector<RemoteCandidate> remote_candidates;  // at most MAX_REMOTE_CANDIDATES
  // Set by add_host_candidate; a second call replaces it.
  std::optional<LocalCandidate> host_candidate;
  // Settled by the first exchange (RFC 8842) and kept afterwards.
  std::optional<DtlsRole> dtls_role;
  // The remote a=fingerprint:sha-256; the DTLS peer's certificate must match it.
  std::optional<Sha256Fingerprint> remote_fingerprint;
  // Our identity for DTLS; shared so that this struct stays copyable.
  std::shared_ptr<const dtls::Certificate> certificate;
  // SCTP over DTLS (RFC 8841): set once a data-channel section was accepted.
  bool data_channel = false;
  uint16_t local_sctp_port = SCTP_PORT;
  uint16_t remote_sctp_port = SCTP_PORT;
  uint32_t remote_max_message_size = 65536;  // RFC 8841 §6.1: absent means 64 KiB
};

}  // namespace vorn::engine::transport
