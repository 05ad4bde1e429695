// The SFU loop's cost of recording: one 20 ms Opus packet of 120 bytes written to a recording
// file, pages flushed as they fill, and the end of the stream. Prints figures
// (items_per_second = packets per second); asserts nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sfu/recording/recorder.h"

namespace {

namespace fs = std::filesystem;
using vorn::sfu::Recorder;

// A fresh directory of its own under the temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "recorder-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_WritePacket(benchmark::State& state) {
  const ScratchDir dir;
  auto recorder = Recorder::create((dir.path() / "bench.opus").string());
  if (!recorder) {
    state.SkipWithError(recorder.error().display().c_str());
    return;
  }
  std::vector<uint8_t> packet(120, 0x5a);
  packet[0] = 0xf8;  // TOC: CELT fullband, 20 ms, one frame
  int64_t written = 0;
  for (auto _ : state) {
    if (!recorder->write_packet(packet, static_cast<double>(written) * 0.02)) {
      state.SkipWithError("write_packet failed");
      return;
    }
    ++written;
  }
  if (!recorder->finish()) state.SkipWithError("finish failed");
  state.SetItemsProcessed(written);
  state.SetBytesProcessed(written * static_cast<int64_t>(packet.size()));
}
BENCHMARK(BM_WritePacket);

}  // namespace

BENCHMARK_MAIN();
