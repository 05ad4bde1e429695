#pragma once
// The media plane's records. The SFU loop owns all of them, on one thread; nothing is locked.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/messages.h"
#include "engine/engine_connection.h"
#include "engine/sdp/session_description.h"
#include "sfu/recording/recorder.h"
#include "sfu/udp_socket.h"

namespace vorn::sfu {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// One published media. Shared: the publisher's record holds the only strong reference, so a
// track lives exactly as long as its publisher; subscriptions and queued work hold weak ones.
struct Track {
  uint64_t source_id;
  engine::Mid mid;
  engine::MediaKind kind;
};

struct PublishedTrack {
  std::shared_ptr<const Track> track;
  std::optional<TimePoint> last_keyframe_request;
};

enum class SubscriptionState { ToOffer, Offered, Negotiated };

struct Subscription {
  std::weak_ptr<const Track> track;
  SubscriptionState state = SubscriptionState::ToOffer;
  engine::Mid local_mid;  // meaningful in Offered and Negotiated only
};

struct Client {
  uint64_t id;
  std::string room;
  std::string peer;
  engine::EngineConnection connection;
  std::optional<uint16_t> channel_id;
  std::optional<engine::PendingOffer> pending_offer;
  std::vector<PublishedTrack> published;
  std::vector<Subscription> subscriptions;
  std::optional<engine::Rid> forwarded_rid;
  bool muted = false;
  std::optional<Recorder> recorder;
  std::optional<TimePoint> connected_at;
  bool announced = false;
  // The loop's bookkeeping. A connection that nothing has reached since it was last driven, and
  // whose wake-up time has not come, has nothing to give: the loop drives a client only when
  // `stirred` (input, a written sample, a command, a request) and ticks it only once `wake_at`
  // has passed, so a turn costs what the connections with work cost, not one poll of each.
  bool stirred = true;
  TimePoint wake_at{};

  Client(uint64_t id, std::string room, std::string peer, engine::EngineConnection connection)
      : id(id), room(std::move(room)), peer(std::move(peer)), connection(std::move(connection)) {}
};

namespace work {
struct Wake {
  TimePoint time;
};
struct Nothing {};
struct TrackAdded {
  std::weak_ptr<const Track> track;
  uint64_t publisher_id;
};
struct Forward {
  engine::MediaSample sample;
  uint64_t source_id;
};
struct RequestKeyframe {
  uint64_t requester_id;
  uint64_t source_id;
  engine::Mid source_mid;
  std::optional<engine::Rid> rid;
  engine::KeyframeKind kind;
  engine::Mid requester_mid;
};
}  // namespace work

using WorkItem = std::variant<work::Wake, work::Nothing, work::TrackAdded, work::Forward, work::RequestKeyframe>;

// What start-up hands to the loop; the loop owns it until it returns. Members are declared in
// reverse release order: at the end the socket closes first, then the command receiver and the
// notice sender go, then the clients are destroyed in list order.
struct SfuState {
  std::vector<Client> clients;
  // Moves whenever a client is appended to or removed from `clients`.
  uint64_t clients_generation = 0;
  engine::SocketAddr advertised_addr;
  common::Sender<common::Notice> notices;
  common::Receiver<common::ControlMessage> commands;
  UdpSocket socket;

  // Releases the socket, the command receiver (dropping unserved commands unanswered), the
  // notice sender, then every client in list order, which finishes their recordings. The
  // order of a vector's element destruction is unspecified, hence done by hand.
  void release();
  ~SfuState() { release(); }
  SfuState() = default;
  SfuState(SfuState&&) = default;
  SfuState& operator=(SfuState&&) = default;
};

// Seconds on the monotonic clock from `since` to now (whole seconds plus nanoseconds / 1e9);
// 0 when `since` is empty.
double connected_seconds(const std::optional<TimePoint>& since);

// Process-wide client numbers: taken by fetch-and-add, never reused.
extern std::atomic<uint64_t> next_client_id;

}  // namespace vorn::sfu
