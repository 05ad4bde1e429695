#include "sfu/state.h"

#include <algorithm>

namespace vorn::sfu {

std::atomic<uint64_t> next_client_id{0};

double connected_seconds(const std::optional<TimePoint>& since) {
  if (!since) return 0.0;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *since);
  return static_cast<double>(elapsed.count() / 1'000'000'000) +
         static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
}

void SfuState::release() {
  socket.close();
  commands.release();
  notices.release();
  // Destroy front to back: each destroyed client finishes its recording.
  std::vector<Client> doomed;
  doomed.swap(clients);
  std::reverse(doomed.begin(), doomed.end());
  while (!doomed.empty()) doomed.pop_back();
}

}  // namespace vorn::sfu
