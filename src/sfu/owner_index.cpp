#include "sfu/owner_index.h"

#include <algorithm>
#include <cstring>

namespace vorn::sfu {

size_t OwnerIndex::AddrHash::operator()(const engine::SocketAddr& a) const noexcept {
  // FNV-1a over the address bytes and the port.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : a.ip.octets()) h = (h ^ b) * 1099511628211ULL;
  h = (h ^ (a.port & 0xff)) * 1099511628211ULL;
  h = (h ^ (a.port >> 8)) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

void OwnerIndex::rebuild(const std::vector<Client>& clients) {
  first_client_.clear();
  for (size_t i = 0; i < clients.size(); ++i)
    for (const engine::SocketAddr& source : clients[i].connection.accepted_sources())
      first_client_.try_emplace(source, i);  // an earlier client keeps the address
  built_ = true;
}

Client* OwnerIndex::find(std::vector<Client>& clients, uint64_t clients_generation, const engine::Receive& input) {
  if (input.contents.kind != engine::DatagramKind::Stun) {
    const uint64_t epoch = engine::accepted_sources_epoch();
    if (!built_ || clients_generation != clients_generation_ || epoch != sources_epoch_) {
      rebuild(clients);
      clients_generation_ = clients_generation;
      sources_epoch_ = epoch;
    }
    auto hit = first_client_.find(input.source);
    if (hit != first_client_.end() && hit->second < clients.size() &&
        clients[hit->second].connection.accepts_datagram(input))
      return &clients[hit->second];
  }
  auto owner = std::find_if(clients.begin(), clients.end(),
                            [&](const Client& c) { return c.connection.accepts_datagram(input); });
  return owner == clients.end() ? nullptr : &*owner;
}

}  // namespace vorn::sfu
