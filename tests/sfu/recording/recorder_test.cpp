#include "sfu/recording/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/os_error.h"

namespace vorn::sfu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The two header pages exactly as opusinfo accepted them (CRCs included).
const Bytes HEADER_PAGES = {
    // page 0: "OggS", version 0, flags 0x02, granule 0, serial, sequence 0, CRC, 1 segment of 19
    0x4f, 0x67, 0x67, 0x53, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6e, 0x72,
    0x6f, 0x76, 0x00, 0x00, 0x00, 0x00, 0x9c, 0x27, 0xe0, 0x74, 0x01, 0x13,
    // OpusHead, version 1, 1 channel, pre-skip 3840, 48000 Hz, gain 0, family 0
    0x4f, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64, 0x01, 0x01, 0x00, 0x0f, 0x80, 0xbb, 0x00, 0x00,
    0x00, 0x00, 0x00,
    // page 1: flags 0, granule 0, sequence 1, 1 segment of 31
    0x4f, 0x67, 0x67, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6e, 0x72,
    0x6f, 0x76, 0x01, 0x00, 0x00, 0x00, 0xe7, 0xb2, 0x0c, 0xed, 0x01, 0x1f,
    // OpusTags, vendor length 15, "vorn-webrtc-sfu", 0 comments
    0x4f, 0x70, 0x75, 0x73, 0x54, 0x61, 0x67, 0x73, 0x0f, 0x00, 0x00, 0x00, 0x76, 0x6f, 0x72, 0x6e,
    0x2d, 0x77, 0x65, 0x62, 0x72, 0x74, 0x63, 0x2d, 0x73, 0x66, 0x75, 0x00, 0x00, 0x00, 0x00,
};

constexpr uint64_t NO_PACKET_ENDS = std::numeric_limits<uint64_t>::max();

// RFC 3533 CRC: polynomial 0x04c11db7, not reflected, initial value 0, no final xor.
uint32_t ogg_crc(const Bytes& bytes) {
  uint32_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

uint64_t load_le(const Bytes& b, size_t at, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

struct Page {
  uint8_t flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  Bytes lacing;
  Bytes body;
};

// Parses every page and checks what each must hold: capture pattern, version, CRC.
std::vector<Page> parse_pages(const Bytes& file) {
  std::vector<Page> pages;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_GE(file.size() - at, 27u) << "truncated page header at " << at;
    if (file.size() - at < 27) break;
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 4), "OggS");
    EXPECT_EQ(file[at + 4], 0) << "stream structure version";
    Page page;
    page.flags = file[at + 5];
    page.granule = load_le(file, at + 6, 8);
    page.serial = static_cast<uint32_t>(load_le(file, at + 14, 4));
    page.sequence = static_cast<uint32_t>(load_le(file, at + 18, 4));
    const uint32_t stored_crc = static_cast<uint32_t>(load_le(file, at + 22, 4));
    const size_t segments = file[at + 26];
    page.lacing.assign(file.begin() + static_cast<long>(at + 27), file.begin() + static_cast<long>(at + 27 + segments));
    size_t body_len = 0;
    for (uint8_t v : page.lacing) body_len += v;
    const size_t page_len = 27 + segments + body_len;
    EXPECT_LE(at + page_len, file.size()) << "truncated page at " << at;
    if (at + page_len > file.size()) break;
    page.body.assign(file.begin() + static_cast<long>(at + 27 + segments), file.begin() + static_cast<long>(at + page_len));
    Bytes zeroed(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + page_len));
    std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
    EXPECT_EQ(ogg_crc(zeroed), stored_crc) << "page " << pages.size();
    pages.push_back(std::move(page));
    at += page_len;
  }
  return pages;
}

// Checks what holds for every recording: serial, sequence, flags, granules never decreasing.
void expect_stream_shape(const std::vector<Page>& pages, bool finished) {
  ASSERT_GE(pages.size(), 2u);
  uint64_t last = 0;
  bool packet_open = false;
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    EXPECT_EQ(p.serial, RECORDING_SERIAL);
    EXPECT_EQ(p.sequence, i);
    const bool last_page = finished && i + 1 == pages.size();
    const uint8_t expected_flags =
        static_cast<uint8_t>((packet_open ? 0x01 : 0) | (i == 0 ? 0x02 : 0) | (last_page ? 0x04 : 0));
    EXPECT_EQ(p.flags, expected_flags) << "page " << i;
    bool ends_packet = false;
    for (uint8_t v : p.lacing) ends_packet |= v < 255;
    if (ends_packet) {
      EXPECT_GE(p.granule, last) << "page " << i;
      last = p.granule;
    } else {
      EXPECT_EQ(p.granule, NO_PACKET_ENDS) << "page " << i;
    }
    packet_open = !p.lacing.empty() && p.lacing.back() == 255;
  }
}

struct Packet {
  Bytes data;
  uint64_t page_granule;  // of the page on which it ends
};

std::vector<Packet> packets_of(const std::vector<Page>& pages) {
  std::vector<Packet> packets;
  Bytes current;
  for (const Page& p : pages) {
    size_t at = 0;
    for (uint8_t v : p.lacing) {
      current.insert(current.end(), p.body.begin() + static_cast<long>(at), p.body.begin() + static_cast<long>(at + v));
      at += v;
      if (v < 255) packets.push_back({std::exchange(current, {}), p.granule});
    }
  }
  return packets;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A CELT fullband 20 ms mono frame (TOC 0xf8) of `size` bytes in all: any bytes after the TOC
// are a decodable range-coded frame.
Bytes opus_packet(size_t size, uint8_t fill = 0x5a) {
  Bytes p(size, fill);
  if (!p.empty()) p[0] = 0xf8;
  return p;
}

// opusinfo exits 1 after any warning, and warns about things that every recording of this
// format has: the empty packet that ends the stream, pages of 5.1 s, a duration below the
// pre-skip for recordings under 60 ms, the zero granule of a recording without audio. Anything
// else it reports (CRC holes, sequence gaps, a missing end of stream, bad headers) fails.
void expect_opusinfo_accepts(const fs::path& path) {
  static const std::vector<std::string> INHERENT = {
      "WARNING: Invalid zero byte packet in stream 1",
      "WARNING: stream 1 has high muxing delay",
      "ERROR: stream 1 has a negative duration:",
      "Negative or zero granulepos (0) on Opus stream outside of headers",
      "WARNING: stream 1 is empty",
  };
  const std::string command = "/usr/bin/opusinfo '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  std::istringstream lines(output);
  bool complained = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") == std::string::npos && line.find("ERROR") == std::string::npos &&
        line.find("granulepos") == std::string::npos)
      continue;
    complained = true;
    bool inherent = false;
    for (const std::string& known : INHERENT) inherent |= line.find(known) != std::string::npos;
    EXPECT_TRUE(inherent) << "opusinfo: " << line << "\n" << output;
  }
  EXPECT_NE(output.find("Encoded with vorn-webrtc-sfu"), std::string::npos) << output;
  EXPECT_NE(output.find("serial: 766f726e): type opus"), std::string::npos) << output;
  EXPECT_EQ(WEXITSTATUS(status), complained ? 1 : 0) << output;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "recorder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(RecorderTest, NoAudioGivesTheHeaderPagesAndAnEmptyLastPage) {
  const fs::path path = dir_ / "empty.opus";
  {
    auto recorder = Recorder::create(path.string());
    ASSERT_TRUE(recorder) << recorder.error().display();
  }
  const Bytes file = read_bytes(path);
  const Bytes last_page = {0x4f, 0x67, 0x67, 0x53, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0,
                           0x6e, 0x72, 0x6f, 0x76, 0x02, 0x00, 0x00, 0x00};
  ASSERT_EQ(file.size(), HEADER_PAGES.size() + 28);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(HEADER_PAGES.size())), HEADER_PAGES);
  EXPECT_EQ(Bytes(file.begin() + static_cast<long>(HEADER_PAGES.size()), file.end() - 6), last_page);
  EXPECT_EQ(file[file.size() - 2], 1) << "one segment";
  EXPECT_EQ(file.back(), 0) << "the empty packet";
  const auto pages = parse_pages(file);
  expect_stream_shape(pages, true);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].granule, 0u);
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, HeadersReachTheFileAtCreation) {
  const fs::path path = dir_ / "open.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  EXPECT_EQ(read_bytes(path), HEADER_PAGES);
}

struct GranuleCase {
  const char* name;
  double start;
  double media_time;
  uint64_t last_granule;
  uint64_t expected;
};

TEST(RecorderGranule, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const GranuleCase cases[] = {
      {"first packet", 12.5, 12.5, 0, 960},
      {"one second later", 12.5, 13.5, 960, 48960},
      {"20 ms later", 0.0, 0.02, 960, 1920},
      {"before the first", 12.5, 11.0, 0, 960},
      {"before the first, after others", 12.5, 11.0, 48960, 48960},
      {"going back", 0.0, 0.5, 48960, 48960},
      {"half a sample rounds away from zero", 0.0, 1.0 / 256, 0, 960 + 188},  // 187.5 samples
      {"just under half a sample", 0.0, std::nextafter(1.0 / 256, 0.0), 0, 960 + 187},
      {"not a number", 0.0, nan, 0, 960},
      {"infinite start", inf, inf, 0, 960},
      {"huge elapsed saturates", 0.0, inf, 0, std::numeric_limits<uint64_t>::max()},
  };
  for (const GranuleCase& c : cases) {
    EXPECT_EQ(Recorder::granule_for(c.start, c.media_time, c.last_granule), c.expected) << c.name;
  }
}

TEST_F(RecorderTest, GranulePositionsFollowMediaTimeAndNeverDecrease) {
  const fs::path path = dir_ / "granules.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  const double times[] = {100.0, 101.0, 100.5, 99.0, 101.02};
  const uint64_t expected[] = {960, 48960, 48960, 48960, 49920};
  for (size_t i = 0; i < std::size(times); ++i) {
    ASSERT_TRUE(recorder->write_packet(opus_packet(10 + i), times[i]));
    EXPECT_EQ(recorder->last_granule(), expected[i]) << i;
  }
  ASSERT_TRUE(recorder->finish());
  const auto pages = parse_pages(read_bytes(path));
  expect_stream_shape(pages, true);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].granule, 49920u);
  EXPECT_EQ(pages[2].lacing, (Bytes{10, 11, 12, 13, 14, 0}));
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, PagesBreakOnlyWhenTheSegmentTableIsFull) {
  // 255 packets of 100 bytes make a 25 500-byte page, far past the 4 KiB at which libogg's
  // default page-out would cut.
  const fs::path path = dir_ / "full.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(recorder->write_packet(opus_packet(100), i * 0.02));
  EXPECT_EQ(read_bytes(path).size(), HEADER_PAGES.size()) << "the page being filled stays in memory";
  ASSERT_TRUE(recorder->write_packet(opus_packet(100), 254 * 0.02));
  const size_t full_page = 27 + 255 + 255 * 100;
  EXPECT_EQ(read_bytes(path).size(), HEADER_PAGES.size() + full_page) << "a full page is written at once";
  ASSERT_TRUE(recorder->write_packet(opus_packet(100), 255 * 0.02));
  ASSERT_TRUE(recorder->finish());

  const auto pages = parse_pages(read_bytes(path));
  expect_stream_shape(pages, true);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[2].lacing, Bytes(255, 100));
  EXPECT_EQ(pages[2].granule, 960u + 254 * 960);
  EXPECT_EQ(pages[3].lacing, (Bytes{100, 0}));
  EXPECT_EQ(pages[3].granule, 960u + 255 * 960);
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, PacketsOf255And510BytesTakeTwoAndThreeLacingValues) {
  const fs::path path = dir_ / "lacing.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  const Bytes first = opus_packet(255, 0x11);
  const Bytes second = opus_packet(510, 0x22);
  ASSERT_TRUE(recorder->write_packet(first, 0.0));
  ASSERT_TRUE(recorder->write_packet(second, 0.02));
  ASSERT_TRUE(recorder->finish());
  const auto pages = parse_pages(read_bytes(path));
  expect_stream_shape(pages, true);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].lacing, (Bytes{255, 0, 255, 255, 0, 0}));
  const auto packets = packets_of(pages);
  ASSERT_EQ(packets.size(), 5u);  // two headers, two audio packets, the end of stream
  EXPECT_EQ(packets[2].data, first);
  EXPECT_EQ(packets[3].data, second);
  EXPECT_TRUE(packets[4].data.empty());
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, APacketThatDoesNotFitContinuesOnTheNextPage) {
  const fs::path path = dir_ / "continued.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(recorder->write_packet(opus_packet(1), i * 0.02));
  const Bytes spanning = opus_packet(600, 0x33);  // lacing 255, 255, 90
  ASSERT_TRUE(recorder->write_packet(spanning, 254 * 0.02));
  ASSERT_TRUE(recorder->finish());
  const auto pages = parse_pages(read_bytes(path));
  expect_stream_shape(pages, true);
  ASSERT_EQ(pages.size(), 4u);
  ASSERT_EQ(pages[2].lacing.size(), 255u);
  EXPECT_EQ(pages[2].lacing.back(), 255);
  EXPECT_EQ(pages[2].granule, 960u + 253 * 960) << "the last packet that ends on the page";
  EXPECT_EQ(pages[3].flags, 0x05);
  EXPECT_EQ(pages[3].lacing, (Bytes{255, 90, 0}));
  EXPECT_EQ(pages[3].granule, 960u + 254 * 960);
  EXPECT_EQ(packets_of(pages)[2 + 254].data, spanning);
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, APageOnWhichNoPacketEndsHasGranuleAllOnes) {
  // 300 full segments: one page of 255 values of 255 bytes, the rest on the last page.
  const fs::path path = dir_ / "spanning.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  const Bytes huge = opus_packet(255 * 300, 0x44);
  ASSERT_TRUE(recorder->write_packet(huge, 0.0));
  ASSERT_TRUE(recorder->finish());
  const Bytes file = read_bytes(path);
  const auto pages = parse_pages(file);
  expect_stream_shape(pages, true);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[2].flags, 0x00);
  EXPECT_EQ(pages[2].lacing, Bytes(255, 255));
  EXPECT_EQ(pages[2].granule, NO_PACKET_ENDS);
  const size_t granule_at = HEADER_PAGES.size() + 6;
  EXPECT_EQ(Bytes(file.begin() + static_cast<long>(granule_at), file.begin() + static_cast<long>(granule_at) + 8),
            Bytes(8, 0xff));
  EXPECT_EQ(pages[3].flags, 0x05);
  Bytes tail(45, 255);
  tail.push_back(0);  // ends the audio packet
  tail.push_back(0);  // the end of stream
  EXPECT_EQ(pages[3].lacing, tail);
  EXPECT_EQ(pages[3].granule, 960u);
  EXPECT_EQ(packets_of(pages)[2].data, huge);
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, ALongRecordingHasEveryPacketInOrder) {
  const fs::path path = dir_ / "long.opus";
  std::vector<Bytes> sent;
  {
    auto recorder = Recorder::create(path.string());
    ASSERT_TRUE(recorder);
    for (int i = 0; i < 1000; ++i) {
      sent.push_back(opus_packet(1 + static_cast<size_t>((i * 37) % 700), static_cast<uint8_t>(i)));
      ASSERT_TRUE(recorder->write_packet(sent.back(), 3.0 + i * 0.02));
    }
  }
  const auto pages = parse_pages(read_bytes(path));
  expect_stream_shape(pages, true);
  for (size_t i = 2; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i].lacing.size(), 255u) << i;
  const auto packets = packets_of(pages);
  ASSERT_EQ(packets.size(), sent.size() + 3);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(packets[i + 2].data, sent[i]) << i;
  EXPECT_EQ(pages.back().granule, 960u + 999 * 960);
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, WritesAfterFinishAreIgnored) {
  const fs::path path = dir_ / "finished.opus";
  auto recorder = Recorder::create(path.string());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->write_packet(opus_packet(20), 1.0));
  ASSERT_TRUE(recorder->finish());
  const Bytes after_finish = read_bytes(path);
  EXPECT_TRUE(recorder->write_packet(opus_packet(20), 2.0));
  EXPECT_TRUE(recorder->finish());
  EXPECT_EQ(recorder->last_granule(), 960u);
  { Recorder dropped = std::move(*recorder); }
  EXPECT_EQ(read_bytes(path), after_finish);
  expect_opusinfo_accepts(path);
}

TEST_F(RecorderTest, AMovedRecorderFinishesOnce) {
  const fs::path path = dir_ / "moved.opus";
  {
    auto created = Recorder::create(path.string());
    ASSERT_TRUE(created);
    Recorder moved = std::move(*created);
    ASSERT_TRUE(moved.write_packet(opus_packet(5), 0.0));
  }
  const auto pages = parse_pages(read_bytes(path));
  expect_stream_shape(pages, true);
  EXPECT_EQ(pages.size(), 3u);
}

TEST_F(RecorderTest, RecordingAgainTruncatesTheFile) {
  const fs::path path = dir_ / "again.opus";
  {
    auto first = Recorder::create(path.string());
    ASSERT_TRUE(first);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(first->write_packet(opus_packet(50), i * 0.02));
  }
  ASSERT_GT(read_bytes(path).size(), 10000u);
  auto second = Recorder::create(path.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(read_bytes(path), HEADER_PAGES);
  EXPECT_TRUE(second->is_same_file(path.string()));
  EXPECT_FALSE(second->is_same_file((dir_ / "other.opus").string()));
}

TEST_F(RecorderTest, MissingDirectoriesOfARelativePathAreCreated) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto recorder = Recorder::create("outer/inner/take.opus");
  fs::current_path(cwd);
  ASSERT_TRUE(recorder) << recorder.error().display();
  EXPECT_TRUE(fs::is_directory(dir_ / "outer"));
  EXPECT_TRUE(fs::is_directory(dir_ / "outer" / "inner"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "outer" / "inner" / "take.opus"));
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "outer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~umask_now);
  ASSERT_EQ(::stat((dir_ / "outer" / "inner" / "take.opus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now);
}

TEST_F(RecorderTest, ExistingDirectoriesAreAccepted) {
  fs::create_directories(dir_ / "a" / "b");
  auto recorder = Recorder::create((dir_ / "a" / "b" / "x.opus").string());
  EXPECT_TRUE(recorder);
  auto bare = Recorder::create((dir_ / "a" / "b" / "y.opus").string());
  EXPECT_TRUE(bare);
}

struct FailureCase {
  const char* name;
  std::string relative_path;
  std::string expected;
};

TEST_F(RecorderTest, FailuresAndTheirTexts) {
  std::ofstream(dir_ / "plain") << "x";
  const std::string nul_in_name = std::string("made/ta\0ke.opus", 15);
  const std::string nul_in_dir = std::string("no\0pe/take.opus", 15);
  const FailureCase cases[] = {
      {"directory part is a regular file", "plain/take.opus", common::os_error_text(EEXIST)},
      {"path below a regular file", "plain/sub/take.opus", common::os_error_text(ENOTDIR)},
      {"the path is a directory", ".", common::os_error_text(EISDIR)},
      {"NUL byte in the file name", nul_in_name, "file name contained an unexpected NUL byte"},
      {"NUL byte in a directory", nul_in_dir, "file name contained an unexpected NUL byte"},
  };
  for (const FailureCase& c : cases) {
    auto recorder = Recorder::create((dir_.string() + "/") + c.relative_path);
    ASSERT_FALSE(recorder) << c.name;
    EXPECT_EQ(recorder.error().display(), c.expected) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "made")) << "parents before the NUL component";
  EXPECT_TRUE(fs::is_empty(dir_ / "made"));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST(RecorderIoError, DisplayForms) {
  EXPECT_EQ(IoError::from_errno(EACCES).display(), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::nul_in_path().display(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(IoError::write_zero().display(), "failed to write whole buffer");
}

TEST(RecorderWriteAll, FailuresAreErrorValues) {
  EXPECT_EQ(write_all(-1, Bytes{1}).error(), IoError::from_errno(EBADF));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Without a reader the write fails with EPIPE (SIGPIPE ignored for the test).
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(fds[1], Bytes{1, 2, 3}).error(), IoError::from_errno(EPIPE));
  std::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_TRUE(write_all(-1, Bytes{}));
}

TEST_F(RecorderTest, AFailedPageWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto recorder = Recorder::create("/dev/full");
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error(), IoError::from_errno(ENOSPC));
}

}  // namespace
}  // namespace vorn::sfu
