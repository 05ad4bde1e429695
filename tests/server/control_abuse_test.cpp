// Hostile control clients against the whole server in this process (start-up, control threads,
// the SFU loop): many connections at once, a client that never reads while notices flow, huge
// and broken lines, clients that vanish mid-line, and connection churn. Each case checks that
// the other clients are still served and that descriptors and threads go back to their level.
// Lines and reply queues have no size limit by design: the 10 MB line is answered in full.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json/writer.h"
#include "common/messages.h"
#include "control/wire.h"
#include "server/startup.h"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound for anything that should happen at once; long enough for a sanitizer build.
constexpr auto WAIT = 20s;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds max = WAIT) {
  const auto give_up = Clock::now() + max;
  while (!pred()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

size_t entries_in(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(d))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}

// Open descriptors of this process, not counting the one that lists them.
size_t open_descriptors() { return entries_in("/proc/self/fd") - 1; }
size_t running_threads() { return entries_in("/proc/self/task"); }

std::string ping(uint64_t id) { return fmt::format(R"({{"id":{},"cmd":"ping"}})", id); }
std::string pong(uint64_t id) { return fmt::format(R"({{"id":{},"ok":true}})", id); }

class Client {
 public:
  explicit Client(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_sending() const { ::shutdown(fd_, SHUT_WR); }

  // False once the server has closed its end.
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line without its newline; none at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = WAIT) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!fill(give_up)) return std::nullopt;
    }
  }

  // The next line that is not a notice.
  std::optional<std::string> reply() {
    for (;;) {
      auto next = line();
      if (!next || !next->starts_with(R"({"event":)")) return next;
    }
  }

  std::optional<std::string> call(const std::string& request) {
    if (!send(request + "\n")) return std::nullopt;
    return reply();
  }

  // True when the server closed the connection with nothing more to read.
  bool closed() {
    while (pending_.empty()) {
      if (!fill(Clock::now() + WAIT)) return eof_;
    }
    return false;
  }

 private:
  bool fill(Clock::time_point give_up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

class ControlAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-abuse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_path_ = dir_ / "control.sock";
    server_ = std::thread([this] {
      served_ = run(Settings{socket_path_.string(), engine::IpAddr::v4(127, 0, 0, 1), 0, std::nullopt}).has_value();
    });
    ASSERT_TRUE(eventually([&] { return Client(socket_path_).connected(); }));
    // Whatever the first connections make once stays for good: the level is taken after them.
    for (int i = 0; i < 3; ++i) {
      Client warm_up(socket_path_);
      ASSERT_EQ(warm_up.call(ping(0)), pong(0));
    }
    ASSERT_TRUE(settled_at_level_of_now());
  }

  void TearDown() override {
    if (server_.joinable()) {
      Client last(socket_path_);
      EXPECT_EQ(last.call(R"({"id":999,"cmd":"shutdown"})"), pong(999));
      server_.join();
      EXPECT_TRUE(served_);
    }
    fs::remove_all(dir_);
  }

  // Takes the current counts as the level once they have stopped moving.
  bool settled_at_level_of_now() {
    for (int round = 0; round < 100; ++round) {
      const size_t descriptors = open_descriptors();
      const size_t threads = running_threads();
      std::this_thread::sleep_for(20ms);
      if (open_descriptors() == descriptors && running_threads() == threads) {
        descriptor_level_ = descriptors;
        thread_level_ = threads;
        return true;
      }
    }
    return false;
  }

  // Closed connections are released by their reader threads shortly after the close.
  void expect_back_at_level() {
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptor_level_; }))
        << open_descriptors() << " descriptors open, " << descriptor_level_ << " before";
    EXPECT_TRUE(eventually([&] { return running_threads() == thread_level_; }))
        << running_threads() << " threads, " << thread_level_ << " before";
  }

  // A client that connects now is served.
  void expect_served(uint64_t id) {
    Client fresh(socket_path_);
    ASSERT_TRUE(fresh.connected());
    EXPECT_EQ(fresh.call(ping(id)), pong(id));
  }

  fs::path dir_;
  fs::path socket_path_;
  std::thread server_;
  bool served_ = false;
  size_t descriptor_level_ = 0;
  size_t thread_level_ = 0;
};

TEST_F(ControlAbuseTest, TwoHundredConnectionsAtOnceAreAllServed) {
  constexpr int CONNECTIONS = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients.push_back(std::make_unique<Client>(socket_path_));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Every connection asks before any reads: all 200 are served side by side.
  for (int i = 0; i < CONNECTIONS; ++i) ASSERT_TRUE(clients[i]->send(ping(i) + "\n" + ping(1000 + i) + "\n"));
  for (int i = 0; i < CONNECTIONS; ++i) {
    EXPECT_EQ(clients[i]->line(), pong(i));
    EXPECT_EQ(clients[i]->line(), pong(1000 + i));
  }
  EXPECT_GE(open_descriptors(), descriptor_level_ + 3 * CONNECTIONS) << "a socket each side and the writer's copy";
  expect_served(5000);
  clients.clear();
  expect_back_at_level();
}

// A peer added and removed through `controller`; the notice its leaving makes.
std::string add_and_remove(Client& controller, uint64_t id, const std::string& peer) {
  static const std::string offer = [] {
    std::ifstream in(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/sdp/chromium_av_dc.sdp", std::ios::binary);
    std::string json;
    json::write_string(json, std::string(std::istreambuf_iterator<char>(in), {}));
    return json;
  }();
  const std::string added =
      controller.call(fmt::format(R"({{"id":{},"cmd":"add_peer","room":"r","peer":"{}","offer":{}}})", id, peer, offer))
          .value_or("none");
  EXPECT_TRUE(added.starts_with(fmt::format(R"({{"id":{},"ok":true,"answer":)", id))) << added.substr(0, 200);
  EXPECT_EQ(controller.call(fmt::format(R"({{"id":{},"cmd":"remove_peer","room":"r","peer":"{}"}})", id + 1, peer)),
            pong(id + 1));
  return fmt::format(R"({{"event":"peer_left","room":"r","peer":"{}","seconds":0.0}})", peer);
}

TEST_F(ControlAbuseTest, AClientThatNeverReadsWhileNoticesFlowHoldsUpNobody) {
  {
    // What the first peer starts for good (the SCTP library's thread) belongs to the level.
    Client controller(socket_path_);
    (void)add_and_remove(controller, 1, "first");
  }
  ASSERT_TRUE(settled_at_level_of_now());

  Client stuck(socket_path_);
  ASSERT_TRUE(stuck.connected());
  int small = 4096;
  ASSERT_EQ(::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Client controller(socket_path_);
  Client listener(socket_path_);
  ASSERT_TRUE(controller.connected() && listener.connected());
  ASSERT_EQ(stuck.call(ping(2)), pong(2)) << "registered for notices";
  ASSERT_EQ(listener.call(ping(3)), pong(3)) << "registered for notices";

  // Each leaving peer is a notice of 64 kB: a few of them are more than the stuck client's
  // socket holds, so its writer blocks in a write and its queue grows.
  constexpr int NOTICES = 8;
  const std::string long_name(64 * 1024, 'n');
  std::vector<std::string> notices;
  for (int i = 0; i < NOTICES; ++i) {
    notices.push_back(add_and_remove(controller, 10 + 2 * i, fmt::format("{}{}", i, long_name)));
    EXPECT_TRUE(listener.line() == notices.back()) << i;
  }
  EXPECT_EQ(listener.call(ping(4)), pong(4));
  expect_served(5);

  // Nothing was dropped for the stuck client: reading at last, it gets every notice.
  for (int i = 0; i < NOTICES; ++i) EXPECT_TRUE(stuck.line() == notices[i]) << i;
  stuck.close();
  controller.close();
  listener.close();
  expect_back_at_level();
}

struct HostileInput {
  const char* name;
  std::string bytes;
  enum { KeepOpen, HalfClose, Close } then;
  std::vector<std::string> replies;
  bool closed_by_server;  // after the replies
};

std::string bad_request(std::string_view line) {
  auto decoded = control::decode_request(line);
  if (decoded) return "decodes";
  return control::serialize_response(common::Response::failure(0, "bad request: " + decoded.error().display()));
}

TEST_F(ControlAbuseTest, HostileLinesEndAtMostTheirOwnConnection) {
  const std::string ten_mb(10 * 1024 * 1024, 'r');
  const std::string long_remove = R"({"id":1,"cmd":"remove_peer","room":")" + ten_mb + R"(","peer":"p"})";
  const std::string unterminated(10 * 1024 * 1024, 'x');
  const HostileInput inputs[] = {
      {"10 MB request", long_remove + "\n" + ping(2) + "\n", HostileInput::KeepOpen,
       {R"({"id":1,"ok":false,"error":"no such peer: )" + ten_mb + R"(/p"})", pong(2)}, false},
      {"10 MB without a line end, then half-closed", unterminated, HostileInput::HalfClose, {bad_request(unterminated)}, true},
      {"10 MB request, gone before its reply", long_remove + "\n", HostileInput::Close, {}, false},
      {"invalid UTF-8 byte", ping(1) + "\n\xff\n" + ping(3) + "\n", HostileInput::KeepOpen, {pong(1)}, true},
      {"overlong encoding inside a request", ping(1) + "\n{\"id\":3,\"cmd\":\"p\xc0\xafng\"}\n", HostileInput::KeepOpen,
       {pong(1)}, true},
      {"UTF-16 surrogate", "{\"id\":3,\"cmd\":\"ping\",\"x\":\"\xed\xa0\x80\"}\n", HostileInput::KeepOpen, {}, true},
      {"invalid UTF-8 in a 10 MB line", "{\"id\":3,\"cmd\":\"" + ten_mb + "\xfe\"}\n", HostileInput::KeepOpen, {}, true},
      {"gone mid-line", ping(1) + "\n{\"id\":2,\"cmd\":\"pi", HostileInput::Close, {}, false},
      {"gone inside a UTF-8 sequence", "{\"id\":2,\"cmd\":\"ping\",\"room\":\"\xe2\x82", HostileInput::Close, {}, false},
      {"half-closed inside a UTF-8 sequence", ping(1) + "\n{\"id\":2,\"room\":\"\xe2\x82", HostileInput::HalfClose,
       {pong(1)}, true},
      {"half-closed mid-line", ping(1) + "\n{\"id\":2,\"cmd\":\"pi", HostileInput::HalfClose,
       {pong(1), bad_request("{\"id\":2,\"cmd\":\"pi")}, true},
  };
  uint64_t next_id = 100;
  for (const HostileInput& input : inputs) {
    Client observer(socket_path_);
    ASSERT_TRUE(observer.connected());
    ASSERT_EQ(observer.call(ping(next_id)), pong(next_id)) << input.name;
    ++next_id;
    {
      Client hostile(socket_path_);
      ASSERT_TRUE(hostile.connected()) << input.name;
      // Sent from another thread, so that replies are read while a long line is still going in
      // and the observer is asked in the middle of it.
      std::thread sender([&] { (void)hostile.send(input.bytes); });
      EXPECT_EQ(observer.call(ping(next_id)), pong(next_id)) << input.name;
      ++next_id;
      sender.join();
      if (input.then == HostileInput::HalfClose) hostile.shutdown_sending();
      if (input.then == HostileInput::Close) hostile.close();
      if (input.then != HostileInput::Close) {
        for (const std::string& reply : input.replies) {
          auto line = hostile.line();
          ASSERT_TRUE(line) << input.name;
          EXPECT_TRUE(*line == reply) << input.name << ": " << line->substr(0, 200);
        }
        if (input.closed_by_server) {
          EXPECT_TRUE(hostile.closed()) << input.name;
        } else {
          EXPECT_EQ(hostile.call(ping(next_id)), pong(next_id)) << input.name;
          ++next_id;
        }
      }
    }
    EXPECT_EQ(observer.call(ping(next_id)), pong(next_id)) << input.name;
    ++next_id;
    observer.close();
    expect_back_at_level();
  }
}

TEST_F(ControlAbuseTest, AThousandConnectDisconnectCyclesLeaveNothingBehind) {
  // Eight clients churning side by side, while another one stays and is asked in between.
  constexpr int CHURNERS = 8;
  constexpr int CYCLES_EACH = 125;
  Client observer(socket_path_);
  ASSERT_TRUE(observer.connected());
  std::vector<std::thread> churners;
  for (int churner = 0; churner < CHURNERS; ++churner) {
    churners.emplace_back([this, churner] {
      for (int cycle = 0; cycle < CYCLES_EACH; ++cycle) {
        const uint64_t id = 10000 * (churner + 1) + cycle;
        Client client(socket_path_);
        EXPECT_TRUE(client.connected()) << id;
        // Four ways to leave: silently, after a reply, mid-request, with a reply still unread.
        switch (cycle % 4) {
          case 0: break;
          case 1: EXPECT_EQ(client.call(ping(id)), pong(id)); break;
          case 2: (void)client.send(R"({"id":1,"cmd":"st)"); break;
          case 3: (void)client.send(ping(id) + "\n"); break;
        }
      }
    });
  }
  for (uint64_t id = 1; id <= 10; ++id) EXPECT_EQ(observer.call(ping(id)), pong(id));
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(observer.call(ping(11)), pong(11));
  observer.close();
  expect_back_at_level();
}

}  // namespace
}  // namespace vorn::server
