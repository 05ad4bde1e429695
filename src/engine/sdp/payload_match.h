#pragma once
// Which codec table entry a remote payload type is: the codec, clock rate and channels must
// agree; format parameters then decide how well (RFC 7587 for Opus, RFC 6184 §8.1 for H.264,
// the VP9 payload format's profile-id). Payload numbers and feedback flags are not compared.
#include <cstdint>
#include <optional>
#include <span>

#include "engine/types.h"

namespace vorn::engine::sdp {

// The score of one table entry for `sample`, none when they do not match.
std::optional<int> payload_score(const CodecParams& entry, const CodecParams& sample);
// The payload number of the best-scoring entry of `table`, the later entry among equals. None
// when nothing scores.
std::optional<uint8_t> match_payload(std::span<const CodecParams> table, const CodecParams& sample);

}  // namespace vorn::engine::sdp
