#pragma once
// One step of a client's engine connection: at most one engine output handled, one WorkItem.
#include "sfu/state.h"

namespace vorn::sfu {

// Gap rule: at most one key-frame request per published track per this interval.
inline constexpr auto KEYFRAME_MIN_INTERVAL = std::chrono::seconds(1);

// Call only for a client that is alive; call again after every item but work::Wake.
WorkItem drive_client(Client& client, UdpSocket& socket);

// What one engine event does to the client and the item it yields. drive_client uses it for
// every event it polls; tests feed it events directly.
WorkItem handle_event(Client& client, engine::EngineEvent event);

}  // namespace vorn::sfu
