#include "sfu/routing.h"

#include <algorithm>

#include "common/log.h"
#include "engine/sdp/payload_match.h"

namespace vorn::sfu {

namespace {

uint64_t reference_id(const work::TrackAdded& item) { return item.publisher_id; }
uint64_t reference_id(const work::Forward& item) { return item.source_id; }
uint64_t reference_id(const work::RequestKeyframe& item) { return item.requester_id; }

// The first subscription to a live track of `source_id` under `mid` decides; gone tracks are
// skipped on the way.
const Subscription* deciding_subscription(const Client& destination, uint64_t source_id, const engine::Mid& mid) {
  for (const Subscription& subscription : destination.subscriptions) {
    auto track = subscription.track.lock();
    if (!track) continue;
    if (track->source_id == source_id && track->mid == mid) return &subscription;
  }
  return nullptr;
}

void add_subscription(Client& destination, const work::TrackAdded& item) {
  destination.subscriptions.push_back(Subscription{item.track, SubscriptionState::ToOffer, {}});
}

void forward(Client& destination, const work::Forward& item) {
  const engine::MediaSample& sample = item.sample;
  const Subscription* subscription = deciding_subscription(destination, item.source_id, sample.mid);
  if (!subscription || subscription->state == SubscriptionState::ToOffer) return;
  if (sample.rid && !(*sample.rid == SIMULCAST_LAYER)) return;
  // Before the writer check: the destination's key-frame requests name the layer it is sent,
  // also while its media is still being negotiated.
  destination.forwarded_rid = sample.rid;
  auto writer = destination.connection.sample_writer(subscription->local_mid);
  if (!writer) return;
  auto payload_type = engine::sdp::match_payload(writer->payload_params(), sample.params);
  if (!payload_type) return;
  engine::Bytes payload = sample.payload;
  if (auto written = writer->write_sample(*payload_type, sample.network_time, sample.time, std::move(payload));
      !written) {
    VORN_WARN(log::SFU, "client {}/{} write failed: {}", destination.room, destination.peer, written.error().debug());
    destination.connection.disconnect();
  }
}

void relay_keyframe_request(Client& source, const work::RequestKeyframe& item) {
  const bool published = std::any_of(source.published.begin(), source.published.end(),
                                     [&](const PublishedTrack& p) { return p.track->mid == item.source_mid; });
  if (!published) return;
  auto writer = source.connection.sample_writer(item.source_mid);
  if (!writer) return;
  if (auto asked = writer->ask_keyframe(item.rid, item.kind); !asked)
    VORN_DEBUG(log::SFU, "request_keyframe failed: {}", asked.error().debug());
}

template <typename Item>
void dispatch_to_room(const Item& item, std::vector<Client>& clients) {
  const uint64_t reference = reference_id(item);
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == reference; });
  // Removed while the item waited in the queue.
  if (found == clients.end()) return;
  if constexpr (std::is_same_v<Item, work::Forward>) {
    if (found->muted) return;
  }
  const std::string room = found->room;
  // Alive or not: a client disconnected earlier in this turn is served until it is reaped.
  for (Client& candidate : clients) {
    if (candidate.id == reference || candidate.room != room) continue;
    candidate.stirred = true;
    if constexpr (std::is_same_v<Item, work::TrackAdded>) {
      add_subscription(candidate, item);
    } else if constexpr (std::is_same_v<Item, work::Forward>) {
      forward(candidate, item);
    } else {
      if (candidate.id == item.source_id) relay_keyframe_request(candidate, item);
    }
  }
}

}  // namespace

void dispatch(WorkItem item, std::vector<Client>& clients) {
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, work::TrackAdded> || std::is_same_v<T, work::Forward> ||
                      std::is_same_v<T, work::RequestKeyframe>)
          dispatch_to_room(it, clients);
      },
      item);
}

}  // namespace vorn::sfu
