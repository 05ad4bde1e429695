#include "sfu/drive.h"

#include <algorithm>

#include "common/log.h"
#include "common/os_error.h"
#include "sfu/signalling.h"

namespace vorn::sfu {

namespace {

void send_datagram(UdpSocket& socket, const engine::SendDatagram& datagram) {
  // The engine's source address is not used: every datagram leaves from the media socket.
  if (auto sent = socket.send_to(datagram.data, datagram.destination); !sent)
    VORN_WARN(log::SFU, "UDP send_to failed: {}", common::os_error_debug(sent.error()));
}

void apply_gap_rule(Client& client, const engine::MediaSample& sample) {
  auto writer = client.connection.sample_writer(sample.mid);
  if (!writer) return;
  auto published = std::find_if(client.published.begin(), client.published.end(),
                                [&](const PublishedTrack& p) { return p.track->mid == sample.mid; });
  if (published == client.published.end()) return;
  const TimePoint now = Clock::now();
  if (published->last_keyframe_request &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *published->last_keyframe_request) <
          KEYFRAME_MIN_INTERVAL)
    return;
  (void)writer->ask_keyframe(sample.rid, engine::KeyframeKind::Fir);
  published->last_keyframe_request = now;
}

void record_sample(Client& client, const engine::MediaSample& sample) {
  if (client.muted || !client.recorder || sample.params.codec != engine::Codec::Opus) return;
  const double media_time = static_cast<double>(sample.time.ticks) / sample.time.clock_rate;
  if (auto written = client.recorder->write_packet(sample.payload, media_time); !written) {
    VORN_WARN(log::SFU, "recording write failed for {}/{}: {}", client.room, client.peer,
              written.error().display());
    client.recorder.reset();
  }
}

WorkItem keyframe_request(Client& client, const engine::KeyframeRequested& request) {
  for (const Subscription& sub : client.subscriptions) {
    if (sub.state == SubscriptionState::ToOffer || !(sub.local_mid == request.mid)) continue;
    auto track = sub.track.lock();
    if (!track) return work::Nothing{};
    return work::RequestKeyframe{client.id, track->source_id, track->mid, client.forwarded_rid,
                                 request.kind, request.mid};
  }
  return work::Nothing{};
}

}  // namespace

WorkItem handle_event(Client& client, engine::EngineEvent event) {
  return std::visit(
      [&](auto&& ev) -> WorkItem {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, engine::ConnectionEstablished>) {
          client.connected_at = Clock::now();
        } else if constexpr (std::is_same_v<T, engine::IceStateChanged>) {
          if (ev.state == engine::IceConnectionState::Disconnected && client.connection.is_alive())
            client.connection.disconnect();
        } else if constexpr (std::is_same_v<T, engine::MediaAnnounced>) {
          auto track = std::make_shared<const Track>(Track{client.id, ev.mid, ev.kind});
          client.published.push_back(PublishedTrack{track, std::nullopt});
          return work::TrackAdded{track, client.id};
        } else if constexpr (std::is_same_v<T, engine::MediaSample>) {
          if (!ev.contiguous) apply_gap_rule(client, ev);
          record_sample(client, ev);
          return work::Forward{std::move(ev), client.id};
        } else if constexpr (std::is_same_v<T, engine::ChannelOpened>) {
          client.channel_id = ev.id;
        } else if constexpr (std::is_same_v<T, engine::ChannelMessage>) {
          handle_signalling_message(client, ev.data);
        } else if constexpr (std::is_same_v<T, engine::KeyframeRequested>) {
          return keyframe_request(client, ev);
        }
        return work::Nothing{};
      },
      std::move(event));
}

WorkItem drive_client(Client& client, UdpSocket& socket) {
  if (!client.connection.is_alive()) return work::Nothing{};
  if (offer_new_subscriptions(client)) return work::Nothing{};

  auto output = client.connection.next_output();
  if (!output) {
    VORN_WARN(log::SFU, "client {}/{} poll_output failed: {}", client.room, client.peer, output.error().debug());
    if (client.connection.is_alive()) client.connection.disconnect();
    return work::Nothing{};
  }
  return std::visit(
      [&](auto&& out) -> WorkItem {
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, engine::WakeAt>) {
          return work::Wake{out.time};
        } else if constexpr (std::is_same_v<T, engine::SendDatagram>) {
          send_datagram(socket, out);
          return work::Nothing{};
        } else {
          return handle_event(client, std::move(out));
        }
      },
      std::move(*output));
}

}  // namespace vorn::sfu
