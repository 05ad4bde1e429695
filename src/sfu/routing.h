#pragma once
// Dispatch of one queued work item to the other clients of the room.
#include <vector>

#include "sfu/state.h"

namespace vorn::sfu {

void dispatch(WorkItem item, std::vector<Client>& clients);

}  // namespace vorn::sfu
