#pragma once
// Finds the client that claims a received datagram: the first in list order whose connection
// accepts it. Asking every connection in turn costs a few nanoseconds each, for every datagram;
// with many peers that walk would dominate the receive path. Media and every other datagram
// but STUN requests and responses are claimed by source address alone (the connection's
// accepted sources), so an index from address to the first client listing it answers those in
// one lookup. The index is rebuilt when the client list changes or any connection's accepted
// sources grow; STUN requests and responses, and sources it does not know, walk the list.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/core/datagram.h"
#include "sfu/state.h"

namespace vorn::sfu {

class OwnerIndex {
 public:
  // `clients_generation` must change whenever a client is appended or removed.
  Client* find(std::vector<Client>& clients, uint64_t clients_generation, const engine::Receive& input);

 private:
  struct AddrHash {
    size_t operator()(const engine::SocketAddr& a) const noexcept;
  };
  void rebuild(const std::vector<Client>& clients);

  bool built_ = false;
  uint64_t clients_generation_ = 0;
  uint64_t sources_epoch_ = 0;
  std::unordered_map<engine::SocketAddr, size_t, AddrHash> first_client_;
};

}  // namespace vorn::sfu
