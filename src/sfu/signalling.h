#pragma once
// Renegotiation over the browser's data channel: own offers of send-only media for new
// subscriptions, answers to the browser's offers, and the browser's answers to ours. Both
// directions use one message form: a JSON object {"type":"offer"|"answer","sdp":"..."} sent as
// one text message. Called only from the drive step, on the SFU loop's thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sfu/state.h"

namespace vorn::sfu {

// Once a data channel is open and no own offer awaits its answer: offers a send-only media for
// every ToOffer subscription whose track still exists (stream id: the publisher's id in
// decimal) and marks them Offered. True when it sent the offer.
bool offer_new_subscriptions(Client& client);

// One message from any data channel of the client: a browser offer is answered on the latest
// channel, an answer completes the pending own offer; anything else is ignored.
void handle_signalling_message(Client& client, std::span<const uint8_t> message);

// --- the message form, open to tests ---

// What a message holds once its JSON form is accepted: the type, when given, and the SDP text,
// both unescaped. Neither is checked further here.
struct SignallingMessage {
  std::optional<std::string> type;
  std::string sdp;
};

// Accepts one JSON value, with JSON whitespace around it and nothing else: an object of "sdp"
// (a string) and optionally "type" (a string), each once, in any order, no other member; or an
// array of exactly two strings, type then SDP. None for everything else.
std::optional<SignallingMessage> read_signalling_message(std::span<const uint8_t> message);

// {"type":<type>,"sdp":<sdp>}: no whitespace; `"` `\` \b \f \n \r \t escaped, other bytes
// below 0x20 as \u00xx, everything else as is.
std::string signalling_text(std::string_view type, std::string_view sdp);

}  // namespace vorn::sfu
