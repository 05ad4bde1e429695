#pragma once
// Two engine connections back to back over a fake network on the fake clock: `sfu` answers the
// offer of `browser`, which plays the browser's side (audio, video, data channel; controlling
// ICE agent; DTLS client once the answer says passive). step() moves the clock to the next
// wake-up of either side and delivers what is due; loss, delay and a cut link are settable.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "engine/connection_state.h"
#include "engine/engine_connection.h"
#include "engine/sctp/fake_clock.h"
#include "engine/sdp/session_description.h"
#include "engine/core/datagram.h"

namespace vorn::engine::testing {

using sctp::testing::fake_now;

struct Side {
  EngineConnection connection;
  SocketAddr address;
  std::vector<EngineEvent> events;
  Instant wake = Instant::max();
  bool established() const {
    for (const auto& e : events)
      if (std::holds_alternative<ConnectionEstablished>(e)) return true;
    return false;
  }
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

class ConnectionPair {
 public:
  struct InFlight {
    Instant due;
    bool to_sfu;
    SocketAddr source;
    Bytes data;
  };

  ConnectionPair(EngineConnection browser, EngineConnection sfu)
      : browser_{std::move(browser), {IpAddr::v4(127, 0, 0, 1), 40000}, {}},
        sfu_{std::move(sfu), {IpAddr::v4(127, 0, 0, 1), 50000}, {}} {}

  // Offer from the browser side, answer from the SFU side, completed on the browser side.
  void negotiate() {
    ASSERT_TRUE(browser_.connection.add_host_candidate(browser_.address.ip, browser_.address.port, Transport::Udp));
    ASSERT_TRUE(sfu_.connection.add_host_candidate(sfu_.address.ip, sfu_.address.port, Transport::Udp));
    ChangeSet changes = browser_.connection.open_changes();
    browser_.connection.add_send_media(changes, MediaKind::Audio, Direction::SendRecv, "s", std::nullopt, {});
    browser_.connection.add_send_media(changes, MediaKind::Video, Direction::SendRecv, "s", std::nullopt, {});
    browser_.connection.add_channel(changes);
    auto offer = browser_.connection.make_offer(std::move(changes));
    ASSERT_TRUE(offer);
    std::string offer_text = offer->first.to_sdp_string();
    if (tamper_offer) tamper_offer(offer_text);
    auto parsed_offer = parse_description(offer_text);
    ASSERT_TRUE(parsed_offer);
    auto answer = sfu_.connection.answer_offer(*parsed_offer);
    ASSERT_TRUE(answer) << answer.error().display();
    std::string answer_text = answer->to_sdp_string();
    if (tamper_answer) tamper_answer(answer_text);
    auto parsed_answer = parse_description(answer_text);
    ASSERT_TRUE(parsed_answer);
    auto completed = browser_.connection.complete_offer(std::move(offer->second), *parsed_answer);
    ASSERT_TRUE(completed) << completed.error().display();
  }

  // Drains both sides' outputs, then advances the clock to the earliest of their wake-ups and
  // of the datagrams in flight, delivering what is due.
  void step() {
    drain(browser_, false);
    drain(sfu_, true);
    Instant next = std::min(browser_.wake, sfu_.wake);
    for (const auto& d : in_flight_) next = std::min(next, d.due);
    next = std::min(next, std::max(caller_wake, fake_now()));
    if (next == Instant::max()) next = fake_now() + std::chrono::milliseconds(100);
    if (next > fake_now()) fake_now() = next;
    deliver_due();
    for (Side* side : {&browser_, &sfu_}) {
      if (side->wake <= fake_now() && side->connection.is_alive()) {
        if (auto fed = side->connection.feed_timeout(fake_now()); !fed) errors.push_back(fed.error());
        side->wake = Instant::max();
      }
    }
  }

  // Steps until `done` holds or `limit` of fake time has passed; true when it held.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    const Instant end = fake_now() + limit;
    while (fake_now() < end) {
      if (done()) return true;
      step();
    }
    return done();
  }

  void run_for(Duration d) {
    const Instant end = fake_now() + d;
    while (fake_now() < end) step();
  }

  Side& browser() { return browser_; }
  Side& sfu() { return sfu_; }

  Instant caller_wake = Instant::max();  // the test's own next deadline: step() stops there
  double loss = 0.0;            // probability of dropping each datagram
  Duration delay = std::chrono::milliseconds(5);
  Duration jitter{};            // extra random delay, which reorders
  bool cut = false;             // drop everything
  std::function<void(std::string&)> tamper_offer;
  std::function<void(std::string&)> tamper_answer;
  std::vector<EngineError> errors;
  size_t largest_datagram = 0;
  std::mt19937 rng{12345};

 private:
  void drain(Side& side, bool from_sfu) {
    for (int guard = 0; guard < 100000; ++guard) {
      auto out = side.connection.next_output();
      if (!out) {
        errors.push_back(out.error());
        return;
      }
      if (auto* wake = std::get_if<WakeAt>(&*out)) {
        side.wake = wake->time;
        return;
      }
      if (auto* datagram = std::get_if<SendDatagram>(&*out)) {
        largest_datagram = std::max(largest_datagram, datagram->data.size());
        send(from_sfu, side.address, std::move(datagram->data));
        continue;
      }
      side.events.push_back(std::move(std::get<EngineEvent>(*out)));
    }
    ADD_FAILURE() << "a connection never asked to be woken";
  }

  void send(bool from_sfu, const SocketAddr& source, Bytes data) {
    if (cut) return;
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    Duration extra{};
    if (jitter.count() > 0)
      extra = Duration(std::uniform_int_distribution<int64_t>(0, jitter.count())(rng));
    in_flight_.push_back({fake_now() + delay + extra, !from_sfu, source, std::move(data)});
  }

  void deliver_due() {
    std::vector<InFlight> due;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->due <= fake_now()) {
        due.push_back(std::move(*it));
        it = in_flight_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& d : due) {
      Side& to = d.to_sfu ? sfu_ : browser_;
      auto contents = parse_datagram(d.data);
      if (!contents) continue;
      Receive input{fake_now(), Transport::Udp, d.source, to.address, *contents};
      if (!to.connection.accepts_datagram(input)) {
        ++unaccepted;
        continue;
      }
      if (auto fed = to.connection.feed_datagram(input); !fed) errors.push_back(fed.error());
    }
  }

  Side browser_;
  Side sfu_;
  std::deque<InFlight> in_flight_;

 public:
  size_t unaccepted = 0;
};

}  // namespace vorn::engine::testing
