#include "control/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "control/wire.h"

namespace vorn::control {
namespace {

namespace fs = std::filesystem;
using common::ControlMessage;
using common::Notice;
using common::Response;
using namespace std::chrono_literals;

constexpr auto WAIT = 5s;  // upper bound for anything that should happen at once

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds max = WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A stand-in for the SFU loop: answers ping and stats, leaves a remove_peer of peer "drop"
// unanswered, and ends on shutdown (after replying) or when told to stop.
class FakeLoop {
 public:
  explicit FakeLoop(common::Receiver<ControlMessage> commands) {
    auto started = common::spawn_thread([this, commands = std::move(commands)]() mutable { run(commands); });
    EXPECT_TRUE(started);
    thread_ = std::move(*started);
  }
  ~FakeLoop() { stop(); }

  // Releases the command receiver, as a loop that has ended does.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<uint64_t> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  void run(common::Receiver<ControlMessage>& commands) {
    while (!stopping_) {
      std::optional<ControlMessage> message;
      switch (commands.try_recv(message)) {
        case common::TryRecv::Closed: return;
        case common::TryRecv::Empty: std::this_thread::sleep_for(200us); continue;
        case common::TryRecv::Value: break;
      }
      {
        std::lock_guard lock(mutex_);
        ids_.push_back(message->id);
      }
      if (auto* remove = std::get_if<common::RemovePeer>(&message->command); remove && remove->peer == "drop") continue;
      Response reply = Response::success(message->id);
      if (std::holds_alternative<common::Stats>(message->command)) reply.rooms.emplace();
      message->reply.send(std::move(reply));
      if (std::holds_alternative<common::Shutdown>(message->command)) return;
    }
  }

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<uint64_t> ids_;
  common::Thread thread_;
};

// The test's end of one control connection.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shutdown_sending() const { ::shutdown(fd_, SHUT_WR); }

  // The next line without its "\n"; none at end of input or when nothing came within `max`.
  std::optional<std::string> line(std::chrono::milliseconds max = WAIT) {
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      if (!fill(max)) return std::nullopt;
    }
  }

  // True when the server closed the connection with nothing more to read.
  bool closed() {
    if (!pending_.empty()) return false;
    return !fill(WAIT) && eof_;
  }

  // True when nothing arrives for `quiet`.
  bool silent(std::chrono::milliseconds quiet = 50ms) { return pending_.empty() && !fill(quiet) && !eof_; }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds max) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(max.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool eof_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "control-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_path_ = (dir_ / "control.sock").string();

    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 128), 0);

    auto [commands, command_receiver] = common::channel<ControlMessage>();
    commands_ = std::move(commands);
    loop_.emplace(std::move(command_receiver));
    subscribers_ = std::make_shared<Subscribers>();
  }

  void TearDown() override {
    clients_.clear();
    // Every reader has unregistered and every queued line is gone once the clients are closed.
    EXPECT_TRUE(eventually([&] { return subscribers_->size() == 0; }));
    loop_.reset();
    EXPECT_TRUE(wait_for_outbound_drained(WAIT));
    if (broadcaster_) {
      notices_.release();
      EXPECT_TRUE(broadcaster_->join());
    }
    fs::remove_all(dir_);
  }

  Client connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return Client(fd);
  }

  // A connection accepted by one round of the accept loop and registered for notices.
  Client& connect() {
    const size_t before = subscribers_->size();
    Client client = connect_raw();
    accept_one(listener_.get(), commands_, subscribers_);
    EXPECT_TRUE(eventually([&] { return subscribers_->size() == before + 1; }));
    clients_.push_back(std::move(client));
    return clients_.back();
  }

  void start_broadcaster() {
    auto [notices, receiver] = common::channel<Notice>();
    notices_ = std::move(notices);
    auto started = common::spawn_thread([receiver = std::move(receiver), subscribers = subscribers_]() mutable {
      notice_broadcaster(std::move(receiver), std::move(subscribers));
    });
    ASSERT_TRUE(started);
    broadcaster_ = std::move(*started);
  }

  fs::path dir_;
  std::string socket_path_;
  UniqueFd listener_;
  common::Sender<ControlMessage> commands_;
  std::optional<FakeLoop> loop_;
  std::shared_ptr<Subscribers> subscribers_;
  common::Sender<Notice> notices_;
  std::optional<common::Thread> broadcaster_;
  std::deque<Client> clients_;
};

struct Exchange {
  std::string request;  // as sent, line end included
  std::string reply;
};

TEST_F(ServerTest, RequestLinesThatDoNotDecodeGetBadRequestReplies) {
  const Exchange exchanges[] = {
      {R"({"id":1})" "\n", R"({"id":0,"ok":false,"error":"bad request: missing field `cmd` at line 1 column 8"})"},
      {R"({"cmd":"ping"})" "\n", R"({"id":0,"ok":false,"error":"bad request: missing field `id` at line 1 column 14"})"},
      {R"({"id":1,"cmd":"dance"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: unknown variant `dance`, expected one of `ping`, `add_peer`, `remove_peer`, `mute_peer`, `record_start`, `record_stop`, `stats`, `shutdown` at line 1 column 22"})"},
      {R"({"id":-1,"cmd":"ping"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid value: integer `-1`, expected u64 at line 1 column 8"})"},
      {R"({"id":"7","cmd":"ping"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: string \"7\", expected u64 at line 1 column 9"})"},
      {R"({"id":1.5,"cmd":"ping"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: floating point `1.5`, expected u64 at line 1 column 9"})"},
      {R"({"id":1,"id":2,"cmd":"ping"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: duplicate field `id` at line 1 column 12"})"},
      {R"({"id":4,"cmd":8})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid value: integer `8`, expected variant index 0 <= i < 8 at line 1 column 16"})"},
      {R"({"id":7,"cmd":null})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: null, expected variant identifier at line 1 column 19"})"},
      {R"({"id":2,"cmd":"mute_peer","room":"r1","peer":"alice","muted":1})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: integer `1`, expected a boolean at line 1 column 63"})"},
      {R"({"id":3,"cmd":"add_peer","peer":"alice","offer":"v=0"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: missing field `room` at line 1 column 54"})"},
      {R"({"id":5,"cmd":"ping","cmd":"stats"})" "\n",
       R"({"id":0,"ok":false,"error":"bad request: duplicate field `cmd` at line 1 column 35"})"},
      {R"({"id":6,"cmd":"ping"} x)" "\n",
       R"({"id":0,"ok":false,"error":"bad request: trailing characters at line 1 column 23"})"},
      {"[1]\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: sequence, expected struct Request at line 1 column 0"})"},
  };
  Client& client = connect();
  std::string all;
  for (const Exchange& e : exchanges) all += e.request;
  client.send(all);
  for (const Exchange& e : exchanges) EXPECT_EQ(client.line(), e.reply) << e.request;
  EXPECT_TRUE(client.silent());
  EXPECT_TRUE(loop_->ids().empty()) << "no command reached the loop";
}

TEST_F(ServerTest, DecodedRequestsAreAnsweredByTheLoop) {
  const Exchange exchanges[] = {
      {"{\"id\":9,\"cmd\":\"ping\"}\n", R"({"id":9,"ok":true})"},
      {"{\"id\":10,\"cmd\":\"ping\"}\r\n", R"({"id":10,"ok":true})"},
      {"{\"id\":5,\"cmd\":\"stats\"}\n", R"({"id":5,"ok":true,"rooms":[]})"},
      {"  {\"id\":11,\"cmd\":\"ping\"}  \r\n", R"({"id":11,"ok":true})"},
      {"{\"id\":12,\"cmd\":\"ping\"}\r\r\n", R"({"id":12,"ok":true})"},
  };
  Client& client = connect();
  for (const Exchange& e : exchanges) {
    client.send(e.request);
    EXPECT_EQ(client.line(), e.reply) << e.request;
  }
  EXPECT_EQ(loop_->ids(), (std::vector<uint64_t>{9, 10, 5, 11, 12}));
}

TEST_F(ServerTest, ALastLineWithoutNewlineIsAnsweredThenTheConnectionCloses) {
  const std::string lasts[] = {"{\"id\":3,\"cmd\":\"ping\"}", "{\"id\":3,\"cmd\":\"ping\"}\r"};
  for (const std::string& last : lasts) {
    Client& client = connect();
    client.send("{\"id\":2,\"cmd\":\"ping\"}\n" + last);
    client.shutdown_sending();
    EXPECT_EQ(client.line(), R"({"id":2,"ok":true})");
    EXPECT_EQ(client.line(), R"({"id":3,"ok":true})");
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(ServerTest, BlankLinesGetNoReply) {
  Client& client = connect();
  client.send("\n\r\n   \n\t \x0b\x0c\n\xc2\xa0\n\xe3\x80\x80\n\xe2\x80\x83\xe2\x80\xa8\xc2\x85\n");
  client.send("{\"id\":1,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(client.line(), R"({"id":1,"ok":true})");
  EXPECT_TRUE(client.silent());
}

TEST_F(ServerTest, ALineStartingWithANoBreakSpaceIsABadRequest) {
  const std::string line = "\xc2\xa0{\"id\":1,\"cmd\":\"ping\"}";
  auto decoded = decode_request(line);
  ASSERT_FALSE(decoded);
  Client& client = connect();
  client.send(line + "\n");
  const std::string expected =
      serialize_response(Response::failure(0, "bad request: " + decoded.error().display()));
  EXPECT_EQ(client.line(), expected);
  EXPECT_TRUE(loop_->ids().empty());
}

TEST_F(ServerTest, InvalidUtf8EndsTheConnectionAfterTheEarlierReplies) {
  const std::string bad_lines[] = {"\xff\n", "{\"id\":3,\"cmd\":\"p\xc3\"}\n", "\xed\xa0\x80\n", "\xc0\xaf\n"};
  for (const std::string& bad : bad_lines) {
    Client& client = connect();
    client.send("{\"id\":1,\"cmd\":\"ping\"}\n{\"id\":2,\"cmd\":\"ping\"}\n" + bad + "{\"id\":4,\"cmd\":\"ping\"}\n");
    EXPECT_EQ(client.line(), R"({"id":1,"ok":true})");
    EXPECT_EQ(client.line(), R"({"id":2,"ok":true})");
    EXPECT_TRUE(client.closed());
  }
  EXPECT_EQ(loop_->ids(), (std::vector<uint64_t>{1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST_F(ServerTest, ManyRequestsAtOnceAreAnsweredInOrder) {
  Client& first = connect();
  Client& second = connect();
  std::string burst_a, burst_b;
  for (int i = 0; i < 200; ++i) {
    burst_a += fmt::format("{{\"id\":{},\"cmd\":\"ping\"}}\n", i);
    burst_b += fmt::format("{{\"id\":{},\"cmd\":\"ping\"}}\n", 1000 + i);
  }
  first.send(burst_a);
  second.send(burst_b);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(first.line(), fmt::format("{{\"id\":{},\"ok\":true}}", i));
    EXPECT_EQ(second.line(), fmt::format("{{\"id\":{},\"ok\":true}}", 1000 + i));
  }
}

TEST_F(ServerTest, ALongLineSpanningManyReadsIsOneRequest) {
  Client& client = connect();
  const std::string offer(100000, 'v');
  client.send(fmt::format("{{\"id\":8,\"cmd\":\"remove_peer\",\"room\":\"{}\",\"peer\":\"p\"}}\n", offer));
  EXPECT_EQ(client.line(), R"({"id":8,"ok":true})");
}

TEST_F(ServerTest, EveryConnectionReceivesEveryNoticeOnceInOrder) {
  start_broadcaster();
  Client& first = connect();
  Client& second = connect();
  const Notice notices[] = {
      common::PeerConnected{"r1", "alice"},
      common::PeerLeft{"r1", "alice", 83.25},
      common::PeerConnected{"r2", "bob"},
  };
  for (const Notice& n : notices) ASSERT_TRUE(notices_.send(n));
  for (Client* client : {&first, &second}) {
    EXPECT_EQ(client->line(), R"({"event":"peer_connected","room":"r1","peer":"alice"})");
    EXPECT_EQ(client->line(), R"({"event":"peer_left","room":"r1","peer":"alice","seconds":83.25})");
    EXPECT_EQ(client->line(), R"({"event":"peer_connected","room":"r2","peer":"bob"})");
    client->send("{\"id\":1,\"cmd\":\"ping\"}\n");
    EXPECT_EQ(client->line(), R"({"id":1,"ok":true})") << "no notice came twice";
  }
}

TEST_F(ServerTest, AConnectionOpenedAfterANoticeDoesNotReceiveIt) {
  start_broadcaster();
  Client& early = connect();
  ASSERT_TRUE(notices_.send(common::PeerConnected{"r", "first"}));
  EXPECT_EQ(early.line(), R"({"event":"peer_connected","room":"r","peer":"first"})");
  Client& late = connect();
  ASSERT_TRUE(notices_.send(common::PeerConnected{"r", "second"}));
  EXPECT_EQ(late.line(), R"({"event":"peer_connected","room":"r","peer":"second"})");
  EXPECT_EQ(early.line(), R"({"event":"peer_connected","room":"r","peer":"second"})");
}

TEST_F(ServerTest, AClientThatNeverReadsHoldsUpNobody) {
  start_broadcaster();
  Client& stuck = connect();
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Client& reader = connect();
  // Far more than the stuck client's socket buffers hold: its writer blocks in send.
  const std::string big_peer(64 * 1024, 'x');
  constexpr int NOTICES = 64;
  for (int i = 0; i < NOTICES; ++i) ASSERT_TRUE(notices_.send(common::PeerConnected{fmt::format("{}", i), big_peer}));
  for (int i = 0; i < NOTICES; ++i) {
    auto line = reader.line();
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(*line, fmt::format(R"({{"event":"peer_connected","room":"{}","peer":"{}"}})", i, big_peer));
  }
  reader.send("{\"id\":1,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(reader.line(), R"({"id":1,"ok":true})");
  EXPECT_GT(outbound_pending(), 0u) << "the stuck client's lines wait in its queue";
  EXPECT_FALSE(wait_for_outbound_drained(20ms));
}

TEST_F(ServerTest, AClientThatHalfClosesStillGetsItsReply) {
  start_broadcaster();
  Client& client = connect();
  client.send("{\"id\":4,\"cmd\":\"ping\"}\n");
  client.shutdown_sending();
  EXPECT_EQ(client.line(), R"({"id":4,"ok":true})");
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(eventually([&] { return subscribers_->size() == 0; }));
  ASSERT_TRUE(notices_.send(common::PeerConnected{"r", "p"}));
  EXPECT_TRUE(client.closed());
}

TEST_F(ServerTest, OnceTheLoopIsGoneTheNextRequestClosesTheConnection) {
  Client& client = connect();
  client.send("{\"id\":1,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(client.line(), R"({"id":1,"ok":true})");
  loop_->stop();
  client.send("{\"id\":2,\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(client.closed());
}

TEST_F(ServerTest, ARequestTheLoopDropsUnansweredClosesTheConnection) {
  Client& client = connect();
  client.send("{\"id\":1,\"cmd\":\"remove_peer\",\"room\":\"r\",\"peer\":\"drop\"}\n{\"id\":2,\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(loop_->ids(), (std::vector<uint64_t>{1}));
}

TEST_F(ServerTest, TheShutdownReplyIsWrittenBeforeTheDrainWaitReturns) {
  Client& client = connect();
  client.send("{\"id\":77,\"cmd\":\"shutdown\"}\n");
  EXPECT_TRUE(eventually([&] { return loop_->ids().size() == 1; }));
  loop_.reset();  // the loop has returned and released its receiver
  EXPECT_TRUE(wait_for_outbound_drained(1000ms));
  EXPECT_EQ(client.line(0ms), R"({"id":77,"ok":true})") << "already in the socket";
}

TEST_F(ServerTest, TheAcceptLoopServesEveryConnection) {
  // The accept thread never ends; it stays blocked in accept on its own listener.
  auto accept_thread = common::spawn_thread(
      [listener = ::dup(listener_.get()), commands = commands_, subscribers = subscribers_]() mutable {
        accept_loop(listener, std::move(commands), std::move(subscribers));
      });
  ASSERT_TRUE(accept_thread);
  accept_thread->detach();
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_raw());
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].send(fmt::format("{{\"id\":{},\"cmd\":\"ping\"}}\n", i));
    EXPECT_EQ(clients[i].line(), fmt::format("{{\"id\":{},\"ok\":true}}", i));
  }
}

size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// In a fresh process (no cached thread stacks), address space too small for another thread's
// stack: the accept thread cannot start a reader.
void accept_thread_that_cannot_spawn(const std::string& path, const common::Sender<ControlMessage>& commands) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
  };
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0)
    fail("listen");
  auto subscribers = std::make_shared<Subscribers>();
  auto accept_thread = common::spawn_thread([listener, commands, subscribers]() mutable {
    accept_loop(listener, std::move(commands), std::move(subscribers));
  });
  if (!accept_thread) fail("accept thread");
  accept_thread->detach();
  auto connect_client = [&]() -> std::optional<Client> {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return Client(fd);
  };

  std::optional<Client> open = connect_client();
  if (!open) fail("first connect");
  open->send("{\"id\":1,\"cmd\":\"ping\"}\n");
  if (open->line() != R"({"id":1,"ok":true})") fail("first reply");

  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  rlimit tight = saved;
  tight.rlim_cur = mapped_bytes() + 512 * 1024;
  ::setrlimit(RLIMIT_AS, &tight);
  std::optional<Client> refused = connect_client();
  if (!refused) fail("second connect");
  refused->send("{\"id\":2,\"cmd\":\"ping\"}\n");
  const bool closed_without_reply = refused->closed();
  ::setrlimit(RLIMIT_AS, &saved);
  if (!closed_without_reply) fail("the connection without a reader is closed without a reply");

  open->send("{\"id\":3,\"cmd\":\"ping\"}\n");
  if (open->line() != R"({"id":3,"ok":true})") fail("open connections keep working");
  // The listener goes with the accept thread: later connection attempts are refused.
  if (!eventually([&] { return !connect_client().has_value(); })) fail("no later connection is accepted");
  std::exit(0);
}

TEST_F(ServerTest, AReaderThatCannotStartEndsTheAcceptThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = (dir_ / "spawn.sock").string();
  EXPECT_EXIT(accept_thread_that_cannot_spawn(path, commands_), ::testing::ExitedWithCode(0),
              "thread '<unnamed>' ended abnormally: failed to spawn thread: Os \\{ code: 11");
}

// Lowers the descriptor limit until no descriptor is free, for the lifetime of the object.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) filler_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : filler_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> filler_;
};

TEST_F(ServerTest, RunningOutOfDescriptorsIsLogged) {
  std::vector<std::string> warnings;
  log::install(log::parse_filter("warn", warnings), false);
  Client client = connect_raw();
  int server_end = -1;
  {
    // Accepted by hand first, for the clone failure below.
    server_end = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_end, 0);
  }
  Client waiting = connect_raw();
  ::testing::internal::CaptureStderr();
  {
    NoFreeDescriptors full;
    accept_one(listener_.get(), commands_, subscribers_);
    accept_one(listener_.get(), commands_, subscribers_);
    handle_connection(UniqueFd(server_end), commands_, subscribers_);
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string accept_failed = "control accept failed: Too many open files (os error 24)";
  const std::string clone_failed = "control connection clone failed: Too many open files (os error 24)";
  size_t first = logged.find(accept_failed);
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_NE(logged.find(accept_failed, first + 1), std::string::npos) << "one line per attempt\n" << logged;
  EXPECT_NE(logged.find(clone_failed), std::string::npos) << logged;
  EXPECT_NE(logged.find("WARN  vorn_webrtc_sfu::control]"), std::string::npos) << logged;
  EXPECT_TRUE(client.closed()) << "the connection whose clone failed is closed";
  EXPECT_EQ(subscribers_->size(), 0u);
  // The connection left waiting is accepted once descriptors are free again.
  accept_one(listener_.get(), commands_, subscribers_);
  waiting.send("{\"id\":1,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(waiting.line(), R"({"id":1,"ok":true})");
  clients_.push_back(std::move(waiting));
  log::install(log::parse_filter("", warnings), false);
}

TEST(ConnectionWriter, WritesEachLineWithItsNewlineAndClosesAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Client peer(fds[1]);
  auto [queue, receiver] = common::channel<OutboundLine>();
  ASSERT_TRUE(queue.send(OutboundLine("first")));
  ASSERT_TRUE(queue.send(OutboundLine("")));
  ASSERT_TRUE(queue.send(OutboundLine(std::string(200000, 'z'))));
  queue.release();
  // The large line does not fit the socket's buffers: the writer runs while this thread reads.
  auto writer = common::spawn_thread([fd = UniqueFd(fds[0]), receiver = std::move(receiver)]() mutable {
    connection_writer(std::move(fd), std::move(receiver));
  });
  ASSERT_TRUE(writer);
  EXPECT_EQ(peer.line(), "first");
  EXPECT_EQ(peer.line(), "");
  EXPECT_EQ(peer.line(), std::string(200000, 'z'));
  EXPECT_TRUE(peer.closed());
  EXPECT_TRUE(writer->join());
}

TEST(ConnectionWriter, AWriterWhosePeerHasGoneEndsAndRefusesLaterLines) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  auto [queue, receiver] = common::channel<OutboundLine>();
  ASSERT_TRUE(queue.send(OutboundLine("lost")));
  ASSERT_TRUE(queue.send(OutboundLine("dropped")));
  connection_writer(UniqueFd(fds[0]), std::move(receiver));  // no SIGPIPE
  EXPECT_FALSE(queue.send(OutboundLine("refused")));
  EXPECT_EQ(outbound_pending(), 0u);
}

TEST(SubscriberList, BroadcastSkipsAndRemovesQueuesThatRefuse) {
  Subscribers list;
  EXPECT_EQ(list.broadcast("nobody"), 0u);
  auto [a, a_rx] = common::channel<OutboundLine>();
  auto [b, b_rx] = common::channel<OutboundLine>();
  auto [c, c_rx] = common::channel<OutboundLine>();
  list.add(a);
  list.add(b);
  list.add(c);
  b_rx.release();
  EXPECT_EQ(list.broadcast("one"), 2u);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.broadcast("two"), 2u);
  for (auto* rx : {&a_rx, &c_rx}) {
    std::optional<OutboundLine> line;
    ASSERT_EQ(rx->try_recv(line), common::TryRecv::Value);
    EXPECT_EQ(line->text, "one");
    line.reset();
    ASSERT_EQ(rx->try_recv(line), common::TryRecv::Value);
    EXPECT_EQ(line->text, "two");
  }
  list.remove(a);
  list.remove(b);  // gone already
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.broadcast("three"), 1u);
}

TEST(SubscriberList, TheBroadcasterDeliversWhatIsQueuedThenEnds) {
  auto subscribers = std::make_shared<Subscribers>();
  auto [queue, receiver] = common::channel<OutboundLine>();
  subscribers->add(queue);
  auto [notices, notice_receiver] = common::channel<Notice>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notices.send(common::PeerConnected{"r", fmt::format("p{}", i)}));
  notices.release();
  std::promise<void> ended;
  auto broadcaster = common::spawn_thread(
      [rx = std::move(notice_receiver), subscribers, &ended]() mutable {
        notice_broadcaster(std::move(rx), std::move(subscribers));
        ended.set_value();
      });
  ASSERT_TRUE(broadcaster);
  ASSERT_EQ(ended.get_future().wait_for(WAIT), std::future_status::ready);
  EXPECT_TRUE(broadcaster->join());
  for (int i = 0; i < 3; ++i) {
    std::optional<OutboundLine> line;
    ASSERT_EQ(receiver.try_recv(line), common::TryRecv::Value);
    EXPECT_EQ(line->text, fmt::format(R"({{"event":"peer_connected","room":"r","peer":"p{}"}})", i));
  }
}

struct TextCase {
  const char* name;
  std::string text;
  bool valid_utf8;
  bool blank;
};

TEST(LineText, Utf8AndBlankness) {
  const TextCase cases[] = {
      {"empty", "", true, true},
      {"ascii white space", " \t\n\x0b\x0c\r", true, true},
      {"next line", "\xc2\x85", true, true},
      {"no-break space", "\xc2\xa0", true, true},
      {"ogham space", "\xe1\x9a\x80", true, true},
      {"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8a", true, true},
      {"zero width space is not white space", "\xe2\x80\x8b", true, false},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", true, true},
      {"narrow no-break, math, ideographic", "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", true, true},
      {"text", " x ", true, false},
      {"four-byte character", "\xf0\x9f\x98\x80", true, false},
      {"NUL", std::string(1, '\0'), true, false},
      {"lone continuation", "\x80", false, false},
      {"overlong slash", "\xc0\xaf", false, false},
      {"overlong three bytes", "\xe0\x80\xaf", false, false},
      {"surrogate", "\xed\xa0\x80", false, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, false},
      {"truncated", "\xe3\x80", false, false},
      {"byte 0xff", "\xff", false, false},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(common::is_valid_utf8(c.text), c.valid_utf8) << c.name;
    if (c.valid_utf8) {
      EXPECT_EQ(is_blank_line(c.text), c.blank) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::control
