// The broadcaster's cost of one notice: the time it holds the subscriber list's lock while it
// queues a copy of a notice for each of 100 control connections. Prints figures
// (items_per_second = notices per second); asserts nothing.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/messages.h"
#include "control/server.h"
#include "control/wire.h"

namespace {

using vorn::control::OutboundLine;
using vorn::control::OutboundReceiver;
using vorn::control::Subscribers;

constexpr int CONNECTIONS = 100;
// Queued lines are taken off every so many notices (untimed), as the writers would.
constexpr int DRAIN_EVERY = 1000;

void drain(std::vector<OutboundReceiver>& receivers) {
  for (auto& receiver : receivers) {
    std::optional<OutboundLine> line;
    while (receiver.try_recv(line) == vorn::common::TryRecv::Value) line.reset();
  }
}

void BM_Broadcast(benchmark::State& state) {
  Subscribers list;
  std::vector<OutboundReceiver> receivers;
  for (int i = 0; i < CONNECTIONS; ++i) {
    auto [queue, receiver] = vorn::common::channel<OutboundLine>();
    list.add(std::move(queue));
    receivers.push_back(std::move(receiver));
  }
  const std::string text = vorn::control::serialize_notice(vorn::common::PeerLeft{"room-1", "participant-1", 83.25});
  int sent = 0;
  for (auto _ : state) {
    if (list.broadcast(text) != static_cast<size_t>(CONNECTIONS)) {
      state.SkipWithError("a connection refused the notice");
      return;
    }
    if (++sent % DRAIN_EVERY == 0) {
      state.PauseTiming();
      drain(receivers);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(sent);
  state.counters["connections"] = CONNECTIONS;
}
BENCHMARK(BM_Broadcast);

}  // namespace

BENCHMARK_MAIN();
