#pragma once
// Reading the transport values of a remote description into the negotiated transport: the ICE
// credentials, the DTLS fingerprint and the candidates. Negotiation decides which sections are
// accepted; this reads only those.
#include <expected>
#include <vector>

#include "engine/sdp/session_description.h"
#include "engine/transport/negotiated_transport.h"
#include "engine/types.h"

namespace vorn::engine::transport {

// Credentials and fingerprint from the first accepted section (the BUNDLE-tagged one, RFC 8843
// §7.2.1), candidates from every accepted section; `accepted` holds one flag per section.
// Nothing is read when no section is accepted. Errors: RemoteSdp, naming the missing attribute;
// `transport` may then be half written, so callers read into a copy.
std::expected<void, EngineError> read_remote_transport(const sdp::SessionDescription& remote,
                                                       const std::vector<bool>& accepted,
                                                       NegotiatedTransport& transport);

}  // namespace vorn::engine::transport
