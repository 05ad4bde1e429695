#pragma once
// The control commands, served one at a time on the SFU loop's thread.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "sfu/state.h"

namespace vorn::sfu {

struct HandlerOutcome {
  common::Response response;
  bool stop = false;  // true for shutdown only
};

// Serves one command. Never removes a client: remove_peer and a replacing add_peer only
// disconnect, and the next turn's reap removes.
HandlerOutcome handle_command(SfuState& state, common::Command command, uint64_t request_id);

// The first client in list order with this room and peer (byte equality), dead ones included.
Client* find_client(std::vector<Client>& clients, std::string_view room, std::string_view peer);

}  // namespace vorn::sfu
