#pragma once
// Media directions as offer/answer combines them (RFC 3264 §6.1, RFC 8829 §5.3.1).
#include "engine/types.h"

namespace vorn::engine::negotiation {

inline bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
inline bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

inline Direction make_direction(bool send, bool receive) {
  if (send && receive) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (receive) return Direction::RecvOnly;
  return Direction::Inactive;
}

// The direction this side takes towards a remote description's direction.
inline Direction answer_direction(Direction intent, Direction remote) {
  return make_direction(sends(intent) && receives(remote), receives(intent) && sends(remote));
}

}  // namespace vorn::engine::negotiation
