#pragma once
// Two ICE agents over a fake network on a fake clock. Each step jumps to the earliest of both
// agents' wake-ups, the next delivery and the next media tick; loss, delay jitter (hence
// reordering) and silence are switched per test. Nothing leaves the process.
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/random.h"
#include "engine/ice/ice_agent.h"
#include "engine/core/datagram.h"

namespace vorn::engine::ice::testing {

using namespace std::chrono_literals;

struct Side {
  Side(uint64_t seed, IceCredentials credentials, IceRole role, SocketAddr address)
      : random(seed), agent(credentials, role, random), address(address), credentials(credentials) {}
  SeededRandom random;
  IceAgent agent;
  SocketAddr address;
  IceCredentials credentials;
  // What the system reports as the destination of datagrams for this side; defaults to `address`.
  std::optional<SocketAddr> reported_destination;
  bool silent = false;  // neither sends nor receives: a killed tab
  std::vector<IceConnectionState> states;
  std::vector<SocketAddr> selections;
  size_t refused = 0;   // datagrams that reached the side but were not accepted
  std::vector<Instant> deliveries;  // times of accepted datagrams
  std::vector<std::pair<Instant, SocketAddr>> sends;  // time and destination
  bool ever(IceConnectionState s) const { return std::find(states.begin(), states.end(), s) != states.end(); }
};

struct Packet {
  Instant at;
  uint64_t order;
  bool media;
  SocketAddr from;
  SocketAddr to;
  Bytes data;
};

class IcePair {
 public:
  explicit IcePair(uint64_t seed, IceRole a_role = IceRole::Controlling, IceRole b_role = IceRole::Controlled,
                   SocketAddr a_address = {IpAddr::v4(10, 0, 0, 1), 5000},
                   SocketAddr b_address = {IpAddr::v4(10, 0, 0, 2), 6000})
      : a(seed * 2 + 1, {"aaaa", "aaaaaaaaaaaaaaaaaaaaaa"}, a_role, a_address),
        b(seed * 2 + 2, {"bbbb", "bbbbbbbbbbbbbbbbbbbbbb"}, b_role, b_address),
        network_random_(seed * 7 + 3),
        now_(Instant(std::chrono::seconds(1000))) {
    a.agent.add_local_candidate(a.address, "1");
    b.agent.add_local_candidate(b.address, "1");
  }

  // Exchanges credentials and, unless told otherwise, candidates.
  void signal(bool a_learns_b = true, bool b_learns_a = true) {
    a.agent.set_remote_credentials(b.credentials);
    b.agent.set_remote_credentials(a.credentials);
    if (a_learns_b) a.agent.add_remote_candidate(b.address, host_candidate_priority(b.address.ip), CandidateType::Host, "1");
    if (b_learns_a) b.agent.add_remote_candidate(a.address, host_candidate_priority(a.address.ip), CandidateType::Host, "1");
  }

  Instant now() const { return now_; }

  // Runs until `done` holds or `limit` of fake time has passed; true when `done` held.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    const Instant end = now_ + limit;
    drain();
    for (int guard = 0; guard < 10'000'000; ++guard) {
      if (done()) return true;
      Instant next = end;
      for (Side* s : {&a, &b}) {
        if (auto t = s->agent.poll_timeout(); t && !s->silent) next = std::min(next, *t);
      }
      for (const auto& p : in_flight_) next = std::min(next, p.at);
      if (media_interval) next = std::min(next, next_media_);
      if (next >= end && now_ >= end) return done();
      now_ = std::max(now_, std::min(next, end));
      deliver_due();
      send_media_if_due();
      for (Side* s : {&a, &b}) {
        if (!s->silent) s->agent.handle_timeout(now_);
      }
      drain();
      if (now_ >= end) return done();
    }
    return false;
  }

  bool both_connected() const {
    return a.agent.state() == IceConnectionState::Connected && b.agent.state() == IceConnectionState::Connected;
  }

  Side a;
  Side b;
  double stun_loss = 0;
  double media_loss = 0;
  Duration delay = 10ms;
  Duration jitter = 0ms;                    // extra uniform delay: reorders packets
  std::optional<Duration> media_interval;   // both sides send media this often once connected

 private:
  bool chance(double p) { return p > 0 && network_random_.uniform(1'000'000) < p * 1'000'000; }

  void send(const SocketAddr& from, const SocketAddr& to, Bytes data, bool media) {
    if (chance(media ? media_loss : stun_loss)) return;
    Duration d = delay;
    if (jitter > 0ms) {
      d += std::chrono::microseconds(network_random_.uniform(
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(jitter).count())));
    }
    in_flight_.push_back({now_ + d, order_++, media, from, to, std::move(data)});
  }

  void drain() {
    for (Side* s : {&a, &b}) {
      while (auto t = s->agent.poll_transmit()) {
        EXPECT_LE(t->data.size(), 1150u);
        s->sends.emplace_back(now_, t->destination);
        if (!s->silent) send(s->address, t->destination, std::move(t->data), false);
      }
      while (auto e = s->agent.poll_event()) {
        if (auto* st = std::get_if<IceStateChange>(&*e)) s->states.push_back(st->state);
        if (auto* sel = std::get_if<SelectedPairChange>(&*e)) s->selections.push_back(sel->remote);
      }
    }
  }

  void deliver_due() {
    std::stable_sort(in_flight_.begin(), in_flight_.end(), [](const Packet& x, const Packet& y) {
      return x.at < y.at || (x.at == y.at && x.order < y.order);
    });
    size_t delivered = 0;
    for (; delivered < in_flight_.size() && in_flight_[delivered].at <= now_; ++delivered) {
      const Packet& p = in_flight_[delivered];
      Side* to = p.to == a.address ? &a : p.to == b.address ? &b : nullptr;
      if (!to || to->silent) continue;
      auto contents = parse_datagram(p.data);
      if (!contents) continue;
      Receive input{now_, Transport::Udp, p.from, to->reported_destination.value_or(to->address), *contents};
      if (to->agent.accepts(input)) {
        to->deliveries.push_back(now_);
        to->agent.handle_receive(input);
      } else {
        ++to->refused;
      }
      drain();
    }
    in_flight_.erase(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(delivered));
  }

  void send_media_if_due() {
    if (!media_interval || now_ < next_media_) return;
    next_media_ = now_ + *media_interval;
    for (Side* s : {&a, &b}) {
      if (s->silent) continue;
      if (auto remote = s->agent.selected_remote()) {
        Bytes rtp(100, 0);
        rtp[0] = 0x80;
        rtp[1] = 96;
        send(s->address, *remote, std::move(rtp), true);
      }
    }
  }

  SeededRandom network_random_;
  Instant now_;
  Instant next_media_{};
  uint64_t order_ = 0;
  std::vector<Packet> in_flight_;
};

}  // namespace vorn::engine::ice::testing
