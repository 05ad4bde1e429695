#include "sfu/sfu_loop.h"

#include <algorithm>
#include <cerrno>
#include <deque>

#include "common/log.h"
#include "common/os_error.h"
#include "common/panic.h"
#include "engine/core/datagram.h"
#include "sfu/drive.h"
#include "sfu/handlers.h"
#include "sfu/owner_index.h"
#include "sfu/routing.h"

namespace vorn::sfu {

namespace {

enum class Flow { Continue, Stop };

// For what may touch any client: a command, a client gone.
void stir_all(SfuState& state) {
  for (Client& client : state.clients) client.stirred = true;
}

void reap(SfuState& state) {
  auto dead = [](const Client& c) { return !c.connection.is_alive(); };
  if (std::none_of(state.clients.begin(), state.clients.end(), dead)) return;
  std::vector<Client> survivors;
  survivors.reserve(state.clients.size());
  for (Client& client : state.clients) {
    if (!dead(client)) {
      survivors.push_back(std::move(client));
      continue;
    }
    if (client.recorder) {
      (void)client.recorder->finish();
      client.recorder.reset();
    }
    VORN_INFO(log::SFU, "peer {}/{} left", client.room, client.peer);
    state.notices.send(common::PeerLeft{client.room, client.peer, connected_seconds(client.connected_at)});
    // Its tracks end here, before the next dead client is looked at.
    Client gone = std::move(client);
  }
  state.clients.swap(survivors);
  ++state.clients_generation;
  stir_all(state);
}

Flow serve_commands(SfuState& state) {
  for (;;) {
    std::optional<common::ControlMessage> message;
    switch (state.commands.try_recv(message)) {
      case common::TryRecv::Empty:
        return Flow::Continue;
      case common::TryRecv::Closed:
        VORN_WARN(log::SFU, "control channel disconnected, stopping");
        VORN_INFO(log::SFU, "shutdown command received, stopping SFU loop");
        return Flow::Stop;
      case common::TryRecv::Value:
        break;
    }
    HandlerOutcome outcome = handle_command(state, std::move(message->command), message->id);
    stir_all(state);
    message->reply.send(std::move(outcome.response));
    message->reply.release();
    if (outcome.stop) {
      VORN_INFO(log::SFU, "shutdown command received, stopping SFU loop");
      return Flow::Stop;
    }
  }
}

// Drives the stirred clients until each gives its wake-up time; the others' wake-up times
// stand from their last drive.
TimePoint drive_all(SfuState& state, std::deque<WorkItem>& queue) {
  const TimePoint now = Clock::now();
  TimePoint deadline = now + MAX_WAIT;
  for (Client& client : state.clients) {
    if (client.stirred) {
      client.stirred = false;
      while (client.connection.is_alive()) {
        WorkItem item = drive_client(client, state.socket);
        if (auto* wake = std::get_if<work::Wake>(&item)) {
          client.wake_at = wake->time;
          break;
        }
        queue.push_back(std::move(item));
      }
    }
    deadline = std::min(deadline, client.connection.is_alive() ? client.wake_at : now);
  }
  return deadline;
}

// Waits at most until the deadline for one datagram and hands it to the client that claims it.
// Ends the process on a receive failure other than the time-out.
void receive(SfuState& state, std::vector<uint8_t>& buffer, OwnerIndex& owners, TimePoint deadline) {
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (wait <= MIN_WAIT) wait = MIN_WAIT;
  if (auto set = state.socket.set_read_timeout(wait); !set)
    common::abnormal_end("setting socket read timeout: " + common::os_error_debug(set.error()));

  buffer.resize(RECV_BUFFER_LEN);
  auto received = state.socket.recv_from(buffer);
  if (!received) {
    const int error = received.error();
    if (error != EAGAIN && error != EWOULDBLOCK && error != ETIMEDOUT)
      common::abnormal_end("UdpSocket read failed: " + common::os_error_debug(error));
    return;
  }
  buffer.resize(received->length);
  auto contents = engine::parse_datagram(buffer);
  if (!contents) return;

  auto local = state.socket.local_addr();
  if (!local) common::abnormal_end("reading the media socket's local address: " + common::os_error_debug(local.error()));
  engine::Receive input{Clock::now(), engine::Transport::Udp, received->source,
                        UdpSocket::local_end(*local, received->source), *contents};

  Client* owner = owners.find(state.clients, state.clients_generation, input);
  if (!owner) {
    VORN_DEBUG(log::SFU, "no client accepts UDP input: {}", engine::debug_string(input));
    return;
  }
  if (!owner->connection.is_alive()) return;
  owner->stirred = true;
  if (auto fed = owner->connection.feed_datagram(input); !fed) {
    VORN_WARN(log::SFU, "client {}/{} disconnected: {}", owner->room, owner->peer, fed.error().debug());
    owner->connection.disconnect();
  }
}

// Ticks the clients whose wake-up time has come: before it, a tick would find nothing due.
void tick(SfuState& state) {
  if (state.clients.empty()) return;
  const TimePoint now = Clock::now();
  for (Client& client : state.clients) {
    if (!client.connection.is_alive() || client.wake_at > now) continue;
    client.stirred = true;
    if (auto fed = client.connection.feed_timeout(now); !fed) {
      VORN_WARN(log::SFU, "client {}/{} disconnected: {}", client.room, client.peer, fed.error().debug());
      client.connection.disconnect();
    }
  }
}

void announce(SfuState& state) {
  for (Client& client : state.clients) {
    if (!client.connected_at || client.announced) continue;
    client.announced = true;
    state.notices.send(common::PeerConnected{client.room, client.peer});
  }
}

}  // namespace

void run_sfu_loop(SfuState state) {
  // Declared in reverse release order, so that an abnormal end unwinds them as a stop does.
  OwnerIndex owners;
  std::deque<WorkItem> queue;
  std::vector<uint8_t> buffer(RECV_BUFFER_LEN, 0);
  for (;;) {
    reap(state);
    if (serve_commands(state) == Flow::Stop) break;
    const TimePoint deadline = drive_all(state, queue);
    if (!queue.empty()) {
      WorkItem item = std::move(queue.front());
      queue.pop_front();
      dispatch(std::move(item), state.clients);
      continue;
    }
    receive(state, buffer, owners, deadline);
    tick(state);
    announce(state);
  }
  std::vector<uint8_t>().swap(buffer);
  std::deque<WorkItem>().swap(queue);
  state.release();
}

}  // namespace vorn::sfu
