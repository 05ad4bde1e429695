#pragma once
// Two SctpAssociations back to back over a fake network, on a fake clock: the DTLS client on
// one side, the DTLS server on the other. Packets go straight from one poll_packet to the
// other's handle_packet, with loss and reordering when asked; time only moves when both sides
// are idle, to the earlier of their wake-ups. The program must also include
// fake_wall_clock.h once (usrsctp reads the wall clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/random.h"
#include "engine/sctp/fake_clock.h"
#include "engine/sctp/sctp_association.h"

namespace vorn::engine::sctp::testing {

struct PairSide {
  std::unique_ptr<SctpAssociation> association;
  std::vector<SctpEvent> events;

  SctpAssociation* operator->() { return association.get(); }

  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& event : events) {
      if (auto* e = std::get_if<T>(&event)) out.push_back(*e);
    }
    return out;
  }
  bool is_up() const { return !events_of<AssociationUp>().empty(); }
  bool is_lost() const { return !events_of<AssociationLost>().empty(); }
};

class SctpPair {
 public:
  using Side = PairSide;

  explicit SctpPair(uint64_t seed = 1, SctpConfig client_config = {.role = DtlsRole::Client},
                    SctpConfig server_config = {.role = DtlsRole::Server})
      : random_(seed) {
    auto client = SctpAssociation::create(client_config, fake_now());
    auto server = SctpAssociation::create(server_config, fake_now());
    EXPECT_TRUE(client) << client.error();
    EXPECT_TRUE(server) << server.error();
    if (client) this->client.association = std::move(*client);
    if (server) this->server.association = std::move(*server);
  }

  PairSide client;
  PairSide server;
  double loss = 0;
  bool reorder = false;
  size_t largest_packet = 0;
  size_t packets = 0;
  // Sees every packet that leaves a side, before loss: (packet, sent by the client).
  std::function<void(const Bytes&, bool)> on_packet;

  // Moves packets until both sides are quiet; collects the events.
  void pump() {
    bool moved = true;
    while (moved) {
      moved = transfer(client, server, true);
      moved = transfer(server, client, false) || moved;
    }
    collect(client);
    collect(server);
  }

  // Pumps and advances the clock until `done` holds or `limit` of fake time has passed.
  bool drive(const std::function<bool()>& done,
             Duration limit = std::chrono::seconds(120)) {
    const Instant deadline = fake_now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      std::optional<Instant> next;
      for (PairSide* side : {&client, &server}) {
        if (!side->association) continue;
        auto wake = side->association->poll_timeout();
        if (wake && (!next || *wake < *next)) next = wake;
      }
      if (!next || *next > deadline) return false;
      fake_now() = std::max(fake_now(), *next);
      for (PairSide* side : {&client, &server}) {
        if (side->association) side->association->handle_timeout(fake_now());
      }
    }
  }

  bool connect() {
    return drive([&] { return client.is_up() && server.is_up(); });
  }

 private:
  bool transfer(PairSide& from, PairSide& to, bool from_client) {
    if (!from.association) return false;
    std::vector<Bytes> batch;
    while (auto packet = from.association->poll_packet()) {
      EXPECT_LE(packet->size(), MAX_PACKET_SIZE);
      largest_packet = std::max(largest_packet, packet->size());
      ++packets;
      if (on_packet) on_packet(*packet, from_client);
      if (loss > 0 && random_.uniform(1000000) < loss * 1000000) continue;
      batch.push_back(std::move(*packet));
    }
    if (reorder) {
      for (size_t i = batch.size(); i > 1; --i) {
        std::swap(batch[i - 1], batch[random_.uniform(static_cast<uint32_t>(i))]);
      }
    }
    if (!to.association) return false;
    for (const auto& packet : batch) to.association->handle_packet(fake_now(), packet);
    return !batch.empty();
  }

  static void collect(PairSide& side) {
    if (!side.association) return;
    while (auto event = side.association->poll_event()) side.events.push_back(std::move(*event));
  }

  SeededRandom random_;
};

}  // namespace vorn::engine::sctp::testing
