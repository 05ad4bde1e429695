#pragma once
// The one usrsctp instance of the process, shared by every SctpAssociation: initialised lazily
// on first use, never torn down. Internal to the sctp folder.
//
// It keeps a registry of live associations keyed by their AF_CONN address, an id that is never
// reused, so a packet that usrsctp emits for a socket already closed finds no association and
// is dropped instead of reaching freed memory.
//
// usrsctp is one instance for the whole process: a call for one association may emit packets
// for another (its timers run for all of them). Connections driven from different threads
// (tests, load generators) therefore take turns: every SctpAssociation call holds mutex().
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/core/time.h"

namespace vorn::engine::sctp {

class SctpAssociation;

class UsrsctpStack {
 public:
  static UsrsctpStack& instance();
  // Held by every public SctpAssociation call; recursive, as such calls nest.
  static std::recursive_mutex& mutex();

  // Registers a fresh AF_CONN address with usrsctp and returns it.
  uintptr_t add(SctpAssociation* association);
  // Forgets the association; later output for its address is dropped.
  void remove(uintptr_t address);
  // Hands the address back to usrsctp once its socket is closed.
  void release_address(uintptr_t address);
  size_t live_count() const { return live_.size(); }

  // Advances usrsctp's timer list to `now`. The first call only sets the base; times earlier
  // than the last advance do nothing.
  void advance(Instant now);

 private:
  UsrsctpStack();
  static int on_output(void* address, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

  std::unordered_map<uintptr_t, SctpAssociation*> live_;
  uintptr_t next_address_ = 1;
  std::optional<Instant> advanced_to_;
};

}  // namespace vorn::engine::sctp
