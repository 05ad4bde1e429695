#pragma once
// The codec table's payload numbers across exchanges: which entries a remote section lists, and
// the renumbering that takes the remote side's numbers while keeping every number unique in
// the connection (RFC 8829 §5.1.4 leaves our own numbers free; BUNDLE needs them distinct).
#include <cstdint>
#include <vector>

#include "engine/negotiation/negotiation_state.h"
#include "engine/sdp/session_description.h"
#include "engine/types.h"

namespace vorn::engine::negotiation {

// The media kind a codec table entry carries.
MediaKind entry_kind(const CodecParams& entry);

// Takes the remote numbers for every unlocked entry that a remote payload type of an accepted
// section matches, then moves the numbers that are still our own off the numbers that are
// taken. Two entries never take one number: an entry only considers remote payload types that
// no entry has claimed before it.
void lock_payload_numbers(Negotiation& neg, const sdp::SessionDescription& remote, const std::vector<bool>& accepted);

// The table entries of `kind` that `section` lists under their negotiated numbers, and those
// of them whose RTX payload type it lists too.
void matching_payloads(const Negotiation& neg, const sdp::MediaDescription& section, MediaKind kind,
                       std::vector<uint8_t>& payload_types, std::vector<uint8_t>& rtx_for);

// Every table entry of `kind`, and those of them that have an RTX number: what an own offer lists.
std::vector<uint8_t> all_payloads(const Negotiation& neg, MediaKind kind, std::vector<uint8_t>& rtx_for);

}  // namespace vorn::engine::negotiation
