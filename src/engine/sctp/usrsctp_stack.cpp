#include "engine/sctp/usrsctp_stack.h"

#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/sctp/sctp_association.h"

namespace vorn::engine::sctp {

UsrsctpStack& UsrsctpStack::instance() {
  static UsrsctpStack stack;
  return stack;
}

std::recursive_mutex& UsrsctpStack::mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

UsrsctpStack::UsrsctpStack() {
  // No UDP encapsulation port, and no threads of its own for timers or receiving: we drive it.
  // The library still starts one idle iterator thread, which touches nothing of ours.
  usrsctp_init_nothreads(0, &UsrsctpStack::on_output, nullptr);
#ifdef SCTP_DEBUG
  usrsctp_sysctl_set_sctp_debug_on(SCTP_DEBUG_NONE);
#endif
  // ECN needs access to the IP header, which DTLS hides.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // The packets travel inside DTLS, but browsers check the CRC32c all the same.
  usrsctp_disable_crc32c_offload();
}

uintptr_t UsrsctpStack::add(SctpAssociation* association) {
  const uintptr_t address = next_address_++;
  live_.emplace(address, association);
  usrsctp_register_address(reinterpret_cast<void*>(address));
  return address;
}

void UsrsctpStack::remove(uintptr_t address) { live_.erase(address); }

void UsrsctpStack::release_address(uintptr_t address) {
  usrsctp_deregister_address(reinterpret_cast<void*>(address));
}

void UsrsctpStack::advance(Instant now) {
  if (!advanced_to_) {
    advanced_to_ = now;
    return;
  }
  if (now <= *advanced_to_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *advanced_to_);
  if (elapsed.count() == 0) return;
  const auto step = std::min<int64_t>(elapsed.count(), std::numeric_limits<uint32_t>::max());
  // The remainder below one millisecond stays for the next call, so small steps add up.
  *advanced_to_ += std::chrono::milliseconds(step);
  usrsctp_handle_timers(static_cast<uint32_t>(step));
}

int UsrsctpStack::on_output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto& stack = instance();
  auto it = stack.live_.find(reinterpret_cast<uintptr_t>(address));
  if (it != stack.live_.end()) it->second->queue_packet(buffer, length);
  return 0;
}

}  // namespace vorn::engine::sctp
