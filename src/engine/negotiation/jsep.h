#pragma once
// Offers and answers (RFC 8829 JSEP, unified plan, with BUNDLE, RFC 8843) over the state of one
// connection. Remote descriptions are applied to copies: a function that fails leaves nothing
// changed, one that succeeds returns the state to commit and the events to queue.
#include <cstdint>
#include <expected>
#include <vector>

#include "engine/negotiation/negotiation_state.h"
#include "engine/sdp/session_description.h"
#include "engine/transport/negotiated_transport.h"
#include "engine/types.h"

namespace vorn::engine::negotiation {

// The connection's state after an accepted remote description.
struct Exchange {
  transport::NegotiatedTransport transport;
  Negotiation negotiation;
  std::vector<EngineEvent> events;  // MediaAnnounced for remote media seen the first time
};

struct Answer {
  Exchange exchange;
  sdp::SessionDescription description;
};

// Applies a remote offer (the first of the connection or a later one) and writes the answer.
// Errors: RemoteSdp, saying what the offer lacks or changed.
std::expected<Answer, EngineError> answer_offer(const transport::NegotiatedTransport& transport,
                                                const Negotiation& negotiation, const sdp::SessionDescription& offer);

struct OwnOffer {
  sdp::SessionDescription description;
  uint64_t offer_id = 0;
  std::vector<Mid> mids;  // the offer's sections, in order
};

// Writes an own offer of the connection's sections and `changes`; it becomes the connection's
// current offer (its id in negotiation.current_offer). Sets the ICE role on a first offer.
OwnOffer make_offer(transport::NegotiatedTransport& transport, Negotiation& negotiation, const OfferChanges& changes);

// Applies the answer to the own offer `offer_id`, which was made with `changes`. Errors:
// Negotiation when that offer is no longer current, RemoteSdp when the answer does not fit it.
std::expected<Exchange, EngineError> complete_offer(const transport::NegotiatedTransport& transport,
                                                    const Negotiation& negotiation, uint64_t offer_id,
                                                    const OfferChanges& changes, const sdp::SessionDescription& answer);

}  // namespace vorn::engine::negotiation
