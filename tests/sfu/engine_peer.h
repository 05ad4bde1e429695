#pragma once
// A browser stand-in for tests of the SFU loop over loopback: one engine connection on a UDP
// socket of its own at 127.0.0.1, driven by a thread of its own on the steady clock. Its offer
// carries what a browser's first offer does (audio and video both ways, a data channel); it is
// the controlling ICE agent and the DTLS client. Every member may be called from the test's
// thread while the driver runs; the connection is only touched under engine_lock().
//
// On its data channels it speaks the SFU's signalling form, {"type":...,"sdp":...}: an offer
// from the SFU is answered at once on the channel it came on (unless offers are held), and an
// answer completes the peer's own offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "engine/core/datagram.h"
#include "engine/core/random.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "engine/sdp/payload_match.h"
#include "engine/sdp/session_description.h"
#include "sfu/udp_socket.h"

namespace vorn::sfu::testing {

// One key for every test peer: a key costs up to a second, and the SFU side builds its own.
inline std::shared_ptr<const engine::dtls::Certificate> peer_certificate() {
  static auto certificate = [] {
    engine::SeededRandom random(21);
    return std::make_shared<const engine::dtls::Certificate>(
        engine::dtls::Certificate::generate(random, engine::engine_defaults().unix_time()));
  }();
  return certificate;
}

// The engine's data channels run on one SCTP instance per process, which takes calls from one
// thread only (engine/sctp/sctp_association.h). Several connections of one test process, each
// driven by a thread of its own, therefore take turns under this lock for every call, their
// destruction included. The SFU loop's own thread (run_sfu_loop) takes no lock: tests that run
// it next to test peers can meet it in the engine (loop_peers_fixture.h).
inline std::recursive_mutex& engine_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Polls `done` every few milliseconds for at most `limit`; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class EnginePeer {
 public:
  EnginePeer()
      : connection_(engine::EngineConnection::build_with_certificate(engine::engine_defaults(), peer_certificate())) {
    auto socket = UdpSocket::bind({engine::IpAddr::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(socket.has_value());
    if (!socket) return;
    socket_ = std::move(*socket);
    address_ = *socket_.local_addr();
  }
  EnginePeer(const EnginePeer&) = delete;
  EnginePeer& operator=(const EnginePeer&) = delete;
  ~EnginePeer() {
    go_silent();
    std::lock_guard lock(mutex_);
    engine::EngineConnection gone = std::move(connection_);
  }

  const engine::SocketAddr& address() const { return address_; }

  // The SDP text of the first offer, for add_peer.
  std::string offer() {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(connection_.add_host_candidate(address_.ip, address_.port, engine::Transport::Udp));
    engine::ChangeSet changes = connection_.open_changes();
    audio_mid_ =
        connection_.add_send_media(changes, engine::MediaKind::Audio, engine::Direction::SendRecv, "s", std::nullopt, {});
    video_mid_ =
        connection_.add_send_media(changes, engine::MediaKind::Video, engine::Direction::SendRecv, "s", std::nullopt, {});
    connection_.add_channel(changes);
    auto made = connection_.make_offer(std::move(changes));
    EXPECT_TRUE(made.has_value());
    if (!made) return {};
    pending_.emplace(std::move(made->second));
    return made->first.to_sdp_string();
  }

  // Applies the SFU's answer and starts driving the connection.
  ::testing::AssertionResult start(const std::string& answer) {
    auto parsed = engine::parse_description(answer);
    if (!parsed) return ::testing::AssertionFailure() << "answer does not parse: " << parsed.error().display();
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return ::testing::AssertionFailure() << "no offer made";
      auto completed = connection_.complete_offer(std::move(*pending_), *parsed);
      pending_.reset();
      if (!completed) return ::testing::AssertionFailure() << "answer refused: " << completed.error().display();
    }
    driver_ = std::thread([this] { drive(); });
    return ::testing::AssertionSuccess();
  }

  // Stops driving: from now on nothing is sent, read or fed. The socket stays bound, so what
  // the SFU still sends lands there unread, as with a browser that vanished.
  void go_silent() {
    stop_ = true;
    if (driver_.joinable()) driver_.join();
  }

  // Opens a data channel as soon as the connection allows it (the association must be up).
  std::optional<uint16_t> open_channel(const std::string& label, std::chrono::milliseconds limit) {
    std::optional<uint16_t> id;
    eventually(
        [&] {
          std::lock_guard lock(mutex_);
          if (auto opened = connection_.open_channel(label)) id = *opened;
          return id.has_value();
        },
        limit);
    return id;
  }

  ::testing::AssertionResult send_text(uint16_t channel, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (auto sent = connection_.send_text(channel, text); !sent)
      return ::testing::AssertionFailure() << "send_text refused: " << sent.error().display();
    return ::testing::AssertionSuccess();
  }

  // --- signalling in the SFU's message form ---

  // The SFU's offers, in arrival order, as SDP texts.
  std::vector<std::string> offers_received() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  // The SFU's answers to this peer's own offers, as SDP texts.
  std::vector<std::string> answers_received() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The channels on which the SFU's offers and answers came, in arrival order.
  std::vector<uint16_t> offer_channels() const {
    std::lock_guard lock(mutex_);
    return offer_channels_;
  }
  std::vector<uint16_t> answer_channels() const {
    std::lock_guard lock(mutex_);
    return answer_channels_;
  }
  // How many of the SFU's offers this peer has answered and sent back.
  size_t offers_answered() const { return offers_answered_; }
  // Whether the answer to this peer's own offer arrived and was applied.
  bool own_offer_completed() const { return own_offer_completed_; }

  // While held, the SFU's offers are kept, unanswered, for answer_held_offer.
  void hold_offers(bool hold) {
    std::lock_guard lock(mutex_);
    hold_offers_ = hold;
  }
  // Answers the latest held offer on the channel it came on.
  ::testing::AssertionResult answer_held_offer() {
    std::lock_guard lock(mutex_);
    if (!held_offer_) return ::testing::AssertionFailure() << "no offer held";
    auto [channel, sdp] = std::move(*held_offer_);
    held_offer_.reset();
    return answer(channel, sdp);
  }

  // Sends {"type":<type>,"sdp":<sdp>} as a text message.
  ::testing::AssertionResult send_signalling(uint16_t channel, std::string_view type, std::string_view sdp) {
    return send_text(channel, signalling_message(type, sdp));
  }

  // An own offer that adds one media sent both ways, as a browser that adds a track makes.
  ::testing::AssertionResult send_offer(uint16_t channel, engine::MediaKind kind) {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      engine::ChangeSet changes = connection_.open_changes();
      connection_.add_send_media(changes, kind, engine::Direction::SendRecv, "s", std::nullopt, {});
      auto made = connection_.make_offer(std::move(changes));
      if (!made) return ::testing::AssertionFailure() << "no offer made";
      pending_.emplace(std::move(made->second));
      own_offer_completed_ = false;
      text = signalling_message("offer", made->first.to_sdp_string());
    }
    return send_text(channel, text);
  }

  static std::string signalling_message(std::string_view type, std::string_view sdp) {
    std::string out;
    json::ObjectWriter object(out);
    object.string_member("type", type);
    object.string_member("sdp", sdp);
    object.close();
    return out;
  }

  // --- media ---

  // The mids of the audio and video of the first offer.
  engine::Mid audio_mid() const { return audio_mid_; }
  engine::Mid video_mid() const { return video_mid_; }

  // Writes one sample into the media of `mid`, with the payload type that the connection's
  // table gives the first entry of `codec` in the default table.
  ::testing::AssertionResult write_sample(const engine::Mid& mid, engine::Codec codec, engine::Bytes payload,
                                          uint64_t ticks) {
    engine::CodecParams params;
    for (const auto& entry : engine::engine_defaults().codecs)
      if (entry.codec == codec) {
        params = entry;
        break;
      }
    std::lock_guard lock(mutex_);
    auto writer = connection_.sample_writer(mid);
    if (!writer) return ::testing::AssertionFailure() << "no media " << mid.view();
    auto payload_type = engine::sdp::match_payload(writer->payload_params(), params);
    if (!payload_type) return ::testing::AssertionFailure() << "no payload type";
    if (auto written = writer->write_sample(*payload_type, std::chrono::steady_clock::now(),
                                            engine::SampleTime{ticks, params.clock_rate}, std::move(payload));
        !written)
      return ::testing::AssertionFailure() << "write refused: " << written.error().display();
    return ::testing::AssertionSuccess();
  }

  // Asks the SFU, which sends the media of `mid` to this peer, for a key frame.
  ::testing::AssertionResult ask_keyframe(const engine::Mid& mid, engine::KeyframeKind kind) {
    std::lock_guard lock(mutex_);
    auto writer = connection_.sample_writer(mid);
    if (!writer) return ::testing::AssertionFailure() << "no media " << mid.view();
    if (auto asked = writer->ask_keyframe(std::nullopt, kind); !asked)
      return ::testing::AssertionFailure() << "refused: " << asked.error().display();
    return ::testing::AssertionSuccess();
  }

  std::vector<engine::MediaSample> samples_received() const {
    std::lock_guard lock(mutex_);
    std::vector<engine::MediaSample> out;
    for (const auto& event : events_)
      if (auto* sample = std::get_if<engine::MediaSample>(&event)) out.push_back(*sample);
    return out;
  }

  // The key-frame requests of this kind that the SFU made for this peer's media.
  size_t keyframe_requests(engine::KeyframeKind kind) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& event : events_)
      if (auto* request = std::get_if<engine::KeyframeRequested>(&event)) n += request->kind == kind;
    return n;
  }

  bool established() const { return count_of<engine::ConnectionEstablished>() > 0; }
  size_t established_count() const { return count_of<engine::ConnectionEstablished>(); }
  bool alive() const {
    std::lock_guard lock(mutex_);
    return connection_.is_alive();
  }
  // Whether the ICE agent reported disconnected or failed, or the engine gave the connection up.
  bool lost() const {
    std::lock_guard lock(mutex_);
    if (!connection_.is_alive()) return true;
    for (const auto& event : events_)
      if (auto* changed = std::get_if<engine::IceStateChanged>(&event))
        if (changed->state == engine::IceConnectionState::Disconnected ||
            changed->state == engine::IceConnectionState::Failed)
          return true;
    return false;
  }
  size_t datagrams_received() const { return received_; }
  // Once the handshake is over, DTLS records from the SFU carry SCTP only: its acknowledgements
  // of what this peer sends on the data channel, and the association's own rare heartbeats.
  size_t dtls_received() const { return dtls_received_; }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  template <typename T>
  size_t count_of() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& event : events_) n += std::holds_alternative<T>(event);
    return n;
  }

 private:
  void drive() {
    std::vector<uint8_t> buffer;
    while (!stop_) {
      engine::Instant wake;
      {
        std::lock_guard lock(mutex_);
        drain();
        wake = wake_;
      }
      // Short waits, so that the test's own calls on the connection go out promptly.
      const auto before = std::chrono::steady_clock::now();
      std::chrono::microseconds wait(10'000);
      if (wake <= before) {
        wait = std::chrono::microseconds(1000);
      } else if (wake - before < wait) {
        wait = std::max(std::chrono::microseconds(1000),
                        std::chrono::duration_cast<std::chrono::microseconds>(wake - before));
      }
      if (!socket_.set_read_timeout(wait)) {
        record_error("setting the read timeout failed");
        return;
      }
      buffer.resize(2000);
      auto got = socket_.recv_from(buffer);
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (got) {
        ++received_;
        buffer.resize(got->length);
        if (auto contents = engine::parse_datagram(buffer)) {
          if (contents->kind == engine::DatagramKind::Dtls) ++dtls_received_;
          engine::Receive input{std::chrono::steady_clock::now(), engine::Transport::Udp, got->source, address_,
                                *contents};
          if (connection_.accepts_datagram(input)) {
            if (auto fed = connection_.feed_datagram(input); !fed) errors_.push_back(fed.error().debug());
          }
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= wake_ && connection_.is_alive()) {
        wake_ = engine::Instant::max();
        if (auto fed = connection_.feed_timeout(now); !fed) errors_.push_back(fed.error().debug());
      }
    }
  }

  // Sends what the connection has to send and keeps its events, up to its next wake-up.
  void drain() {
    while (connection_.is_alive()) {
      auto out = connection_.next_output();
      if (!out) {
        errors_.push_back(out.error().debug());
        return;
      }
      if (auto* wake = std::get_if<engine::WakeAt>(&*out)) {
        wake_ = wake->time;
        return;
      }
      if (auto* datagram = std::get_if<engine::SendDatagram>(&*out)) {
        if (!socket_.send_to(datagram->data, datagram->destination)) errors_.push_back("send_to failed");
        continue;
      }
      auto& event = std::get<engine::EngineEvent>(*out);
      if (auto* message = std::get_if<engine::ChannelMessage>(&event)) on_channel_message(*message);
      events_.push_back(std::move(event));
    }
  }

  // Under the lock.
  void on_channel_message(const engine::ChannelMessage& message) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size()));
    if (!value) return;
    const json::Value* type = value->find("type");
    const json::Value* sdp = value->find("sdp");
    if (!type || !sdp || !type->as_string() || !sdp->as_string()) return;
    if (*type->as_string() == "offer") {
      offers_.push_back(*sdp->as_string());
      offer_channels_.push_back(message.id);
      if (hold_offers_) {
        held_offer_.emplace(message.id, *sdp->as_string());
        return;
      }
      if (auto answered = answer(message.id, *sdp->as_string()); !answered) errors_.push_back(answered.message());
    } else if (*type->as_string() == "answer") {
      answers_.push_back(*sdp->as_string());
      answer_channels_.push_back(message.id);
      auto parsed = engine::parse_description(*sdp->as_string());
      if (!parsed || !pending_) {
        errors_.push_back("an answer without an own offer, or one that does not parse");
        return;
      }
      auto completed = connection_.complete_offer(std::move(*pending_), *parsed);
      pending_.reset();
      if (!completed) {
        errors_.push_back("own offer's answer refused: " + completed.error().display());
        return;
      }
      own_offer_completed_ = true;
    }
  }

  // Under the lock.
  ::testing::AssertionResult answer(uint16_t channel, const std::string& offer) {
    auto parsed = engine::parse_description(offer);
    if (!parsed) return ::testing::AssertionFailure() << "the SFU's offer does not parse: " << parsed.error().display();
    auto answered = connection_.answer_offer(*parsed);
    if (!answered) return ::testing::AssertionFailure() << "the SFU's offer refused: " << answered.error().display();
    if (auto sent = connection_.send_text(channel, signalling_message("answer", answered->to_sdp_string())); !sent)
      return ::testing::AssertionFailure() << "the answer was not sent: " << sent.error().display();
    ++offers_answered_;
    return ::testing::AssertionSuccess();
  }

  void record_error(std::string text) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(text));
  }

  std::recursive_mutex& mutex_ = engine_lock();
  engine::EngineConnection connection_;
  std::optional<engine::PendingOffer> pending_;
  engine::Mid audio_mid_;
  engine::Mid video_mid_;
  UdpSocket socket_;
  engine::SocketAddr address_;
  std::vector<engine::EngineEvent> events_;
  std::vector<std::string> errors_;
  std::vector<std::string> offers_;
  std::vector<std::string> answers_;
  std::vector<uint16_t> offer_channels_;
  std::vector<uint16_t> answer_channels_;
  bool hold_offers_ = false;
  std::optional<std::pair<uint16_t, std::string>> held_offer_;
  std::atomic<size_t> offers_answered_{0};
  std::atomic<bool> own_offer_completed_{false};
  engine::Instant wake_ = engine::Instant::min();
  std::atomic<size_t> received_{0};
  std::atomic<size_t> dtls_received_{0};
  std::atomic<bool> stop_{false};
  std::thread driver_;
};

}  // namespace vorn::sfu::testing
