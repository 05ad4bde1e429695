#include "sfu/handlers.h"

#include <algorithm>

#include "common/log.h"
#include "engine/sdp/session_description.h"

namespace vorn::sfu {

namespace {

using common::Response;

std::string no_such_peer(std::string_view room, std::string_view peer) {
  return fmt::format("no such peer: {}/{}", room, peer);
}

// A new recording may name the file that a running one still holds open (the same client's,
// or the one of a client being replaced, which is only finished at the next reap). Creating it
// would truncate the file under the old writer, whose end-of-stream page then lands inside the
// new recording; so the old recording is finished and closed first.
void finish_recording_of_same_file(Client& client, const std::string& path) {
  if (client.recorder && client.recorder->is_same_file(path)) client.recorder.reset();
}

Response add_peer(SfuState& state, common::AddPeer cmd, uint64_t id) {
  auto offer = engine::parse_description(cmd.offer);
  if (!offer) return Response::failure(id, "bad offer sdp: " + offer.error().display());

  auto connection = engine::build_connection(engine::engine_defaults());
  if (auto added = connection.add_host_candidate(state.advertised_addr.ip, state.advertised_addr.port,
                                                 engine::Transport::Udp);
      !added) {
    return Response::failure(id, "bad host candidate: " + added.error().display());
  }
  auto answer = connection.answer_offer(*offer);
  if (!answer) return Response::failure(id, "offer rejected: " + answer.error().display());

  if (Client* existing = find_client(state.clients, cmd.room, cmd.peer)) {
    VORN_INFO(log::SFU, "replacing existing peer {}/{}", cmd.room, cmd.peer);
    if (existing->connection.is_alive()) existing->connection.disconnect();
    if (cmd.record) finish_recording_of_same_file(*existing, *cmd.record);
  }

  Client client(next_client_id.fetch_add(1), std::move(cmd.room), std::move(cmd.peer), std::move(connection));

  if (cmd.record) {
    auto recorder = Recorder::create(*cmd.record);
    if (recorder) {
      client.recorder.emplace(std::move(*recorder));
    } else {
      VORN_WARN(log::SFU, "recording for {}/{} failed to start: {}", client.room, client.peer,
                recorder.error().display());
    }
  }

  size_t in_room = 1;
  for (const Client& other : state.clients) {
    if (other.room != client.room) continue;
    ++in_room;
    for (const PublishedTrack& published : other.published)
      client.subscriptions.push_back(Subscription{published.track, SubscriptionState::ToOffer, {}});
  }

  VORN_INFO(log::SFU, "peer {}/{} added ({} in room)", client.room, client.peer, in_room);
  state.clients.push_back(std::move(client));
  ++state.clients_generation;

  Response ok = Response::success(id);
  ok.answer = answer->to_sdp_string();
  return ok;
}

Response record_start(SfuState& state, common::RecordStart cmd, uint64_t id) {
  Client* client = find_client(state.clients, cmd.room, cmd.peer);
  if (!client) return Response::failure(id, no_such_peer(cmd.room, cmd.peer));
  finish_recording_of_same_file(*client, cmd.path);
  auto recorder = Recorder::create(cmd.path);
  if (!recorder) return Response::failure(id, "recording failed: " + recorder.error().display());
  client->recorder.reset();  // finishes and closes the running recording, if any
  client->recorder.emplace(std::move(*recorder));
  return Response::success(id);
}

Response stats(SfuState& state, uint64_t id) {
  std::vector<common::RoomStats> rooms;
  for (const Client& client : state.clients) {
    common::PeerStats peer{client.peer, client.connected_at.has_value(), client.muted,
                           connected_seconds(client.connected_at)};
    auto room = std::find_if(rooms.begin(), rooms.end(),
                             [&](const common::RoomStats& r) { return r.room == client.room; });
    if (room == rooms.end()) {
      rooms.push_back(common::RoomStats{client.room, {std::move(peer)}});
    } else {
      room->peers.push_back(std::move(peer));
    }
  }
  Response ok = Response::success(id);
  ok.rooms = std::move(rooms);
  return ok;
}

}  // namespace

Client* find_client(std::vector<Client>& clients, std::string_view room, std::string_view peer) {
  for (Client& client : clients)
    if (client.room == room && client.peer == peer) return &client;
  return nullptr;
}

HandlerOutcome handle_command(SfuState& state, common::Command command, uint64_t id) {
  return std::visit(
      [&](auto&& cmd) -> HandlerOutcome {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, common::Ping>) {
          return {Response::success(id)};
        } else if constexpr (std::is_same_v<T, common::AddPeer>) {
          return {add_peer(state, std::move(cmd), id)};
        } else if constexpr (std::is_same_v<T, common::RemovePeer>) {
          Client* client = find_client(state.clients, cmd.room, cmd.peer);
          if (!client) return {Response::failure(id, no_such_peer(cmd.room, cmd.peer))};
          if (client->connection.is_alive()) client->connection.disconnect();
          return {Response::success(id)};
        } else if constexpr (std::is_same_v<T, common::MutePeer>) {
          Client* client = find_client(state.clients, cmd.room, cmd.peer);
          if (!client) return {Response::failure(id, no_such_peer(cmd.room, cmd.peer))};
          client->muted = cmd.muted;
          return {Response::success(id)};
        } else if constexpr (std::is_same_v<T, common::RecordStart>) {
          return {record_start(state, std::move(cmd), id)};
        } else if constexpr (std::is_same_v<T, common::RecordStop>) {
          Client* client = find_client(state.clients, cmd.room, cmd.peer);
          if (!client) return {Response::failure(id, no_such_peer(cmd.room, cmd.peer))};
          if (client->recorder) {
            (void)client->recorder->finish();
            client->recorder.reset();
          }
          return {Response::success(id)};
        } else if constexpr (std::is_same_v<T, common::Stats>) {
          return {stats(state, id)};
        } else {
          static_assert(std::is_same_v<T, common::Shutdown>);
          return {Response::success(id), true};
        }
      },
      std::move(command));
}

}  // namespace vorn::sfu
