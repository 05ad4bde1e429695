#include "sfu/signalling.h"

#include <exception>
#include <string_view>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "common/panic.h"
#include "engine/sdp/session_description.h"

namespace vorn::sfu {

namespace {

constexpr std::string_view OFFER = "offer";
constexpr std::string_view ANSWER = "answer";

// The writer itself cannot fail; only memory running out can, and the loop cannot go on then.
std::string message_or_abort(std::string_view type, const engine::SessionDescription& description,
                             const char* failure) {
  try {
    return signalling_text(type, description.to_sdp_string());
  } catch (const std::exception&) {
    common::abnormal_end(failure);
  }
}

void set_states(Client& client, SubscriptionState from, SubscriptionState to) {
  for (Subscription& subscription : client.subscriptions) {
    if (subscription.state != from) continue;
    subscription.state = to;
    if (to == SubscriptionState::ToOffer) subscription.local_mid = {};
  }
}

void answer_browser_offer(Client& client, const engine::SessionDescription& offer) {
  auto answer = client.connection.answer_offer(offer);
  if (!answer) {
    VORN_WARN(log::SFU, "client {}/{} offer rejected", client.room, client.peer);
    return;
  }
  // The engine has dropped our own offer's media, not yet created: offer them again, under new
  // mids. The pending offer stays until the browser answers it.
  set_states(client, SubscriptionState::Offered, SubscriptionState::ToOffer);
  if (!client.channel_id || !client.connection.channel_is_open(*client.channel_id)) return;
  (void)client.connection.send_text(*client.channel_id, message_or_abort(ANSWER, *answer, "answer to serialize"));
}

void complete_own_offer(Client& client, const engine::SessionDescription& answer) {
  // Every answer message ends the wait, whatever becomes of it.
  std::optional<engine::PendingOffer> pending = std::exchange(client.pending_offer, std::nullopt);
  if (!pending) return;
  if (auto completed = client.connection.complete_offer(std::move(*pending), answer); !completed) {
    VORN_WARN(log::SFU, "client {}/{} answer rejected", client.room, client.peer);
    return;
  }
  set_states(client, SubscriptionState::Offered, SubscriptionState::Negotiated);
}

}  // namespace

std::string signalling_text(std::string_view type, std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + sdp.size() / 16 + 32);
  json::ObjectWriter object(out);
  object.string_member("type", type);
  object.string_member("sdp", sdp);
  object.close();
  return out;
}

std::optional<SignallingMessage> read_signalling_message(std::span<const uint8_t> message) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!value) return std::nullopt;
  if (const json::Array* array = value->as_array()) {
    if (array->size() != 2) return std::nullopt;
    const std::string* type = (*array)[0].as_string();
    const std::string* sdp = (*array)[1].as_string();
    if (!type || !sdp) return std::nullopt;
    return SignallingMessage{*type, *sdp};
  }
  const json::Object* object = value->as_object();
  if (!object) return std::nullopt;
  const std::string* type = nullptr;
  const std::string* sdp = nullptr;
  for (const json::Member& member : *object) {
    const std::string** slot = member.name == "type" ? &type : member.name == "sdp" ? &sdp : nullptr;
    if (!slot || *slot) return std::nullopt;  // unknown or repeated member
    *slot = member.value.as_string();
    if (!*slot) return std::nullopt;
  }
  if (!sdp) return std::nullopt;
  SignallingMessage read{std::nullopt, *sdp};
  if (type) read.type = *type;
  return read;
}

bool offer_new_subscriptions(Client& client) {
  if (!client.channel_id || client.pending_offer) return false;
  engine::ChangeSet changes = client.connection.open_changes();
  bool added = false;
  for (Subscription& subscription : client.subscriptions) {
    if (subscription.state != SubscriptionState::ToOffer) continue;
    auto track = subscription.track.lock();
    if (!track) continue;
    // The stream id tells the receiving page whose media the track is.
    subscription.local_mid = client.connection.add_send_media(changes, track->kind, engine::Direction::SendOnly,
                                                              std::to_string(track->source_id), std::nullopt, {});
    subscription.state = SubscriptionState::Offered;
    added = true;
  }
  if (!added) return false;
  // Subscriptions marked above stay Offered whatever follows: they are offered again only after
  // the browser's next own offer.
  auto offer = client.connection.make_offer(std::move(changes));
  if (!offer) return false;
  const std::string text = message_or_abort(OFFER, offer->first, "offer to serialize");
  if (!client.connection.channel_is_open(*client.channel_id)) return false;
  if (!client.connection.send_text(*client.channel_id, text)) return false;
  client.pending_offer = std::move(offer->second);
  return true;
}

void handle_signalling_message(Client& client, std::span<const uint8_t> message) {
  auto read = read_signalling_message(message);
  if (!read) return;
  // Without a type the message is taken as an offer: offers are tried first.
  const bool offer = !read->type || *read->type == OFFER;
  if (!offer && *read->type != ANSWER) return;
  auto description = engine::parse_description(read->sdp);
  if (!description) return;
  if (offer)
    answer_browser_offer(client, *description);
  else
    complete_own_offer(client, *description);
}

}  // namespace vorn::sfu
