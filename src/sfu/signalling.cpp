#include "sfu/signalling.h"

namespace vorn::sfu {

// Renegotiation is not wired yet: subscriptions stay ToOffer and browser messages are ignored.
bool offer_new_subscriptions(Client&) { return false; }
void handle_signalling_message(Client&, std::span<const uint8_t>) {}

}  // namespace vorn::sfu
