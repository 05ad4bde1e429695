#pragma once
// Renegotiation over the browser's data channel: own offers for new subscriptions, answers to
// the browser's offers.
#include <span>

#include "sfu/state.h"

namespace vorn::sfu {

// True when it sent an offer on the data channel.
bool offer_new_subscriptions(Client& client);
void handle_signalling_message(Client& client, std::span<const uint8_t> message);

}  // namespace vorn::sfu
