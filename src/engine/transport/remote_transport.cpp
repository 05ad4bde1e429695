/*
 * Picks one accepted section to speak for the whole transport, checks its credentials and
 * fingerprint, and then gathers candidates across the accepted sections. The checks run before the
 * first assignment to `transport`.
 */
#include "engine/transport/remote_transport.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace vorn::engine::transport {

namespace {

EngineError remote_sdp(std::string reason) { return {EngineError::Kind::RemoteSdp, std::move(reason)}; }

}  // namespace

std::expected<void, EngineError> read_remote_transport(const sdp::SessionDescription& remote,
                                                       const std::vector<bool>& accepted,
                                                       NegotiatedTransport& transport) {
  const sdp::MediaDescription* first = nullptr;
  // The tag is the first mid of the first group: with a group "1 0" and both accepted, the section
  // of mid 1 is chosen even if mid 0 is listed first. `accepted` is indexed without a bounds
  // check, so it needs a flag for each section.
  if (!remote.bundle_groups.empty() && !remote.bundle_groups.front().empty()) {
    const Mid& tag = remote.bundle_groups.front().front();
    for (size_t i = 0; i < remote.media.size(); ++i)
      if (accepted[i] && remote.media[i].mid == tag) first = &remote.media[i];
  }
  // Fallback when there is no group or its tagged section was not accepted.
  for (size_t i = 0; i < remote.media.size() && !first; ++i)
    if (accepted[i]) first = &remote.media[i];
  if (!first) return {};

  if (!first->ice_ufrag || first->ice_ufrag->empty()) return std::unexpected(remote_sdp("missing a=ice-ufrag"));
  if (!first->ice_pwd || first->ice_pwd->empty()) return std::unexpected(remote_sdp("missing a=ice-pwd"));
  if (!first->fingerprint) {
    if (!first->other_fingerprints.empty())
      return std::unexpected(remote_sdp(
          fmt::format("missing a=fingerprint with sha-256 (only {})", first->other_fingerprints.front().algorithm)));
    return std::unexpected(remote_sdp("missing a=fingerprint"));
  }
  transport.remote_ufrag = *first->ice_ufrag;
  transport.remote_pwd = *first->ice_pwd;
  transport.remote_fingerprint = *first->fingerprint;
  for (size_t i = 0; i < remote.media.size(); ++i) {
    if (!accepted[i]) continue;
    for (const auto& c : remote.media[i].candidates) {
      if (c.component != 1 || c.transport != "udp" || !c.ip) continue;
      RemoteCandidate candidate{SocketAddr{*c.ip, c.port}, c.priority, c.type, c.foundation};
      // Entries from earlier descriptions are still in the list, so a repeated description would
      // otherwise append its candidates again, as would bundled sections that carry the same ones.
      if (std::find(transport.remote_candidates.begin(), transport.remote_candidates.end(), candidate) ==
          transport.remote_candidates.end())
        transport.remote_candidates.push_back(std::move(candidate));
    }
  }
  return {};
}

}  // namespace vorn::engine::transport
