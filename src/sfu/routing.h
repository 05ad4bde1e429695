#pragma once
// Dispatch of one queued work item to the other clients of the room: new tracks become
// subscriptions, samples reach the subscribers' send-only media, key-frame requests reach the
// publisher. Nothing is decoded; each destination's engine packetizes the sample itself.
#include <string_view>
#include <vector>

#include "sfu/state.h"

namespace vorn::sfu {

// The only simulcast layer that is forwarded; samples without a rid are forwarded as well.
inline constexpr std::string_view SIMULCAST_LAYER = "h";

// Consumes the item. Removes no client: a destination whose write is refused is disconnected
// and left for the next turn's reap.
void dispatch(WorkItem item, std::vector<Client>& clients);

}  // namespace vorn::sfu
