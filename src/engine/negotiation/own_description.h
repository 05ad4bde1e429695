#pragma once
// The engine's own offers and answers: the connection's view of its sections, written in the
// engine's fixed layout (one host candidate in the first section, transport attributes in every
// bundled section, codecs in table order, each followed by its RTX).
#include <vector>

#include "engine/negotiation/negotiation_state.h"
#include "engine/sdp/session_description.h"
#include "engine/transport/negotiated_transport.h"

namespace vorn::engine::negotiation {

// `sections` as an offer (the directions are our intents) or an answer (the negotiated ones).
sdp::SessionDescription describe(const transport::NegotiatedTransport& transport, const Negotiation& neg,
                                 const std::vector<NegotiatedMedia>& sections, bool offer);

}  // namespace vorn::engine::negotiation
