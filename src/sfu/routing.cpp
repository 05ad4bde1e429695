#include "sfu/routing.h"

namespace vorn::sfu {

// Routing between peers is not wired yet: every item is released without effect.
void dispatch(WorkItem item, std::vector<Client>&) { (void)item; }

}  // namespace vorn::sfu
