#pragma once
// The records that travel between the control plane and the SFU loop: commands with their
// replies, and the notices the loop sends on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.h"

namespace vorn::common {

// The eight control commands; the variant index is the command's index on the wire.
struct Ping {};
struct AddPeer {
  std::string room;
  std::string peer;
  std::string offer;
  std::optional<std::string> record;
};
struct RemovePeer {
  std::string room;
  std::string peer;
};
struct MutePeer {
  std::string room;
  std::string peer;
  bool muted = false;
};
struct RecordStart {
  std::string room;
  std::string peer;
  std::string path;
};
struct RecordStop {
  std::string room;
  std::string peer;
};
struct Stats {};
struct Shutdown {};

using Command = std::variant<Ping, AddPeer, RemovePeer, MutePeer, RecordStart, RecordStop, Stats, Shutdown>;

struct Request {
  uint64_t id = 0;
  Command command;
};

struct PeerStats {
  std::string peer;
  bool connected = false;
  bool muted = false;
  double seconds = 0.0;
};

struct RoomStats {
  std::string room;
  std::vector<PeerStats> peers;
};

struct Response {
  uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> answer;
  std::optional<std::string> error;
  std::optional<std::vector<RoomStats>> rooms;

  static Response success(uint64_t id) { return Response{id, true, {}, {}, {}}; }
  static Response failure(uint64_t id, std::string error) {
    return Response{id, false, {}, std::move(error), {}};
  }
};

struct PeerConnected {
  std::string room;
  std::string peer;
};
struct PeerLeft {
  std::string room;
  std::string peer;
  double seconds = 0.0;
};
using Notice = std::variant<PeerConnected, PeerLeft>;

// One command on its way to the SFU loop, which sends exactly one Response on `reply`.
struct ControlMessage {
  uint64_t id = 0;
  Command command;
  Sender<Response> reply;
};

}  // namespace vorn::common
