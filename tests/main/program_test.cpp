// The real program serving its control socket: start-up, the ready line, replies through the
// socket, refusals at start and the orderly stop. Every run binds 127.0.0.1 only, uses a socket
// path in a fresh temporary directory, waits a bounded time and is killed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const BINARY = VORN_BINARY_DIR "/vorn-webrtc-sfu";

int remaining_ms(Clock::time_point give_up) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One run of the program with its standard error in a pipe.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env, nullptr};
    if (posix_spawn(&pid_, BINARY, &actions, nullptr, argv.data(), envp) != 0) {
      ADD_FAILURE() << "cannot start " << BINARY;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // The first line of standard error that contains `needle`, waiting at most `limit`.
  std::optional<std::string> line_with(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
      std::istringstream lines(err_);
      for (std::string line; std::getline(lines, line);)
        if (line.find(needle) != std::string::npos) return line;
      if (!read_some(give_up)) return std::nullopt;
    }
  }

  // The exit status, once the program has ended and closed its standard error; -1 when it
  // did not end by itself within `limit` or was ended by a signal.
  int exit_status(std::chrono::milliseconds limit = 10s) {
    const auto give_up = Clock::now() + limit;
    while (read_some(give_up)) {
    }
    if (pid_ <= 0) return -1;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() > give_up) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  const std::string& standard_error() const { return err_; }

 private:
  // False at the end of the output or when the time is up.
  bool read_some(Clock::time_point give_up) {
    if (err_fd_ < 0) return false;
    pollfd ready{err_fd_, POLLIN, 0};
    if (::poll(&ready, 1, remaining_ms(give_up)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_fd_);
      err_fd_ = -1;
      return false;
    }
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// A control connection, reading line by line with a time limit.
class ControlClient {
 public:
  explicit ControlClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ControlClient() { ::close(fd_); }
  ControlClient(const ControlClient&) = delete;

  bool connected() const { return connected_; }

  bool send_text(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line without its newline; none at the end of the stream or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, remaining_ms(give_up)) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  std::optional<std::string> call(const std::string& request, std::chrono::milliseconds limit = 5s) {
    if (!send_text(request + "\n")) return std::nullopt;
    return read_line(limit);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string chromium_offer() {
  std::ifstream in(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/sdp/chromium_av_dc.sdp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A UDP port on 127.0.0.1 held for as long as this lives.
class BusyUdpPort {
 public:
  BusyUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyUdpPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

bool udp_port_taken(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    std::string pattern = (fs::temp_directory_path() / "vorn-program-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    socket_path_ = dir_ / "control.sock";
  }
  ~ProgramTest() override { fs::remove_all(dir_); }

  std::vector<std::string> args(const fs::path& socket_path, uint16_t port = 0) const {
    return {"--udp-ip", "127.0.0.1", "--udp-port", std::to_string(port), "--socket", socket_path.string()};
  }

  // Starts the program and waits for its ready line; the media port it reports, or 0.
  uint16_t start(Program& program) {
    auto ready = program.line_with("vorn-webrtc-sfu ready");
    if (!ready) {
      ADD_FAILURE() << "no ready line; standard error:\n" << program.standard_error();
      return 0;
    }
    const std::regex form(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  vorn_webrtc_sfu::server\] vorn-webrtc-sfu ready — control (.*) · media udp 127\.0\.0\.1:(\d+) \(advertising 127\.0\.0\.1:(\d+)\)$)");
    std::smatch match;
    if (!std::regex_match(*ready, match, form)) {
      ADD_FAILURE() << "ready line: " << *ready;
      return 0;
    }
    EXPECT_EQ(match[1].str(), socket_path_.string());
    EXPECT_EQ(match[2].str(), match[3].str());
    return static_cast<uint16_t>(std::stoi(match[2].str()));
  }

  void shut_down(Program& program, ControlClient& client, uint64_t id) {
    EXPECT_EQ(client.call(fmt::format(R"({{"id":{},"cmd":"shutdown"}})", id)).value_or("none"),
              fmt::format(R"({{"id":{},"ok":true}})", id));
    EXPECT_EQ(program.exit_status(), 0) << program.standard_error();
    EXPECT_FALSE(fs::exists(socket_path_));
  }

  fs::path dir_;
  fs::path socket_path_;
};

TEST_F(ProgramTest, ServesTheControlSocketUntilShutdown) {
  Program program(args(socket_path_));
  const uint16_t media_port = start(program);
  ASSERT_NE(media_port, 0);
  EXPECT_TRUE(udp_port_taken(media_port));

  ControlClient client(socket_path_);
  ASSERT_TRUE(client.connected());
  const std::pair<const char*, const char*> exchanges[] = {
      {R"({"id":1})", R"({"id":0,"ok":false,"error":"bad request: missing field `cmd` at line 1 column 8"})"},
      {R"({"cmd":"ping"})", R"({"id":0,"ok":false,"error":"bad request: missing field `id` at line 1 column 14"})"},
      {R"({"id":1,"cmd":"dance"})",
       R"({"id":0,"ok":false,"error":"bad request: unknown variant `dance`, expected one of `ping`, `add_peer`, `remove_peer`, `mute_peer`, `record_start`, `record_stop`, `stats`, `shutdown` at line 1 column 22"})"},
      {R"({"id":-1,"cmd":"ping"})",
       R"({"id":0,"ok":false,"error":"bad request: invalid value: integer `-1`, expected u64 at line 1 column 8"})"},
      {R"({"id":"7","cmd":"ping"})",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: string \"7\", expected u64 at line 1 column 9"})"},
      {R"({"id":1.5,"cmd":"ping"})",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: floating point `1.5`, expected u64 at line 1 column 9"})"},
      {R"({"id":1,"id":2,"cmd":"ping"})", R"({"id":0,"ok":false,"error":"bad request: duplicate field `id` at line 1 column 12"})"},
      {R"({"id":4,"cmd":8})",
       R"({"id":0,"ok":false,"error":"bad request: invalid value: integer `8`, expected variant index 0 <= i < 8 at line 1 column 16"})"},
      {R"({"id":7,"cmd":null})",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: null, expected variant identifier at line 1 column 19"})"},
      {R"({"id":2,"cmd":"mute_peer","room":"r1","peer":"alice","muted":1})",
       R"({"id":0,"ok":false,"error":"bad request: invalid type: integer `1`, expected a boolean at line 1 column 63"})"},
      {R"({"id":3,"cmd":"add_peer","peer":"alice","offer":"v=0"})",
       R"({"id":0,"ok":false,"error":"bad request: missing field `room` at line 1 column 54"})"},
      {R"({"id":5,"cmd":"ping","cmd":"stats"})", R"({"id":0,"ok":false,"error":"bad request: duplicate field `cmd` at line 1 column 35"})"},
      {R"({"id":6,"cmd":"ping"} x)", R"({"id":0,"ok":false,"error":"bad request: trailing characters at line 1 column 23"})"},
      {R"([1])", R"({"id":0,"ok":false,"error":"bad request: invalid type: sequence, expected struct Request at line 1 column 0"})"},
      {R"({"id":9,"cmd":"ping"})", R"({"id":9,"ok":true})"},
      {R"({"id":5,"cmd":"stats"})", R"({"id":5,"ok":true,"rooms":[]})"},
      {R"({"id":11,"cmd":"remove_peer","room":"r1","peer":"alice"})", R"({"id":11,"ok":false,"error":"no such peer: r1/alice"})"},
  };
  for (const auto& [request, reply] : exchanges) EXPECT_EQ(client.call(request).value_or("no reply"), reply) << request;

  shut_down(program, client, 12);
  EXPECT_NE(program.standard_error().find("shutdown command received, stopping SFU loop"), std::string::npos);
  EXPECT_FALSE(client.read_line(1s)) << "the connection ends with the process";
}

TEST_F(ProgramTest, ConnectionsAreServedSideBySide) {
  Program program(args(socket_path_));
  ASSERT_NE(start(program), 0);

  // This one asks and asks and never reads its replies.
  ControlClient greedy(socket_path_);
  ASSERT_TRUE(greedy.connected());
  std::thread flood([&greedy] {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += R"({"id":1,"cmd":"stats"})" "\n";
    for (int round = 0; round < 40 && greedy.send_text(lines); ++round) {
    }
  });

  std::vector<std::unique_ptr<ControlClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<ControlClient>(socket_path_));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int c = 0; c < 3; ++c) {
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += fmt::format(R"({{"id":{},"cmd":"ping"}})" "\n", c * 100 + i);
    ASSERT_TRUE(clients[c]->send_text(burst));
  }
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(clients[c]->read_line().value_or("no reply"), fmt::format(R"({{"id":{},"ok":true}})", c * 100 + i));

  shut_down(program, *clients[0], 999);
  flood.join();
}

TEST_F(ProgramTest, SecondInstanceOnTheSameSocketIsRefusedBeforeItBindsUdp) {
  Program first(args(socket_path_));
  const uint16_t media_port = start(first);
  ASSERT_NE(media_port, 0);

  // The same UDP port too: a bind would fail with another message.
  Program second(args(socket_path_, media_port));
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_EQ(second.standard_error(), "Error: another sidecar is already listening on " + socket_path_.string() + "\n");

  ControlClient client(socket_path_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call(R"({"id":1,"cmd":"ping"})").value_or("no reply"), R"({"id":1,"ok":true})");
  shut_down(first, client, 2);
}

TEST_F(ProgramTest, StaleSocketFileIsRemovedAtStart) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_path_));

  Program program(args(socket_path_));
  ASSERT_NE(start(program), 0);
  ControlClient client(socket_path_);
  ASSERT_TRUE(client.connected());
  shut_down(program, client, 1);
}

TEST_F(ProgramTest, StartupErrorsEndWithStatusOne) {
  BusyUdpPort busy;
  struct Case {
    const char* name;
    fs::path socket_path;
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"udp port in use", socket_path_, busy.port(),
       "Error: binding UDP\n\nCaused by:\n    Address already in use (os error 98)\n"},
      {"long socket path", dir_ / std::string(120, 'x'), 0,
       "Error: binding control socket\n\nCaused by:\n    path must be shorter than SUN_LEN\n"},
  };
  for (const Case& c : cases) {
    Program program(args(c.socket_path, c.port));
    EXPECT_EQ(program.exit_status(), 1) << c.name;
    EXPECT_EQ(program.standard_error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(c.socket_path)) << c.name;
  }
}

TEST_F(ProgramTest, AddPeerThroughTheSocketAnswersTheOffer) {
  Program program(args(socket_path_));
  ASSERT_NE(start(program), 0);
  ControlClient client(socket_path_);
  ASSERT_TRUE(client.connected());

  const std::string request =
      R"({"id":1,"cmd":"add_peer","room":"r","peer":"a","offer":)" + json_string(chromium_offer()) + "}";
  // add_peer makes a fresh RSA key on the loop's thread: a second unloaded, many on a busy machine.
  const std::string reply = client.call(request, 20s).value_or("no reply");
  EXPECT_TRUE(reply.starts_with(R"({"id":1,"ok":true,"answer":"v=0\r\n)")) << reply;
  EXPECT_NE(reply.find("a=candidate:"), std::string::npos);
  EXPECT_NE(program.line_with("peer r/a added (1 in room)"), std::nullopt);

  EXPECT_EQ(client.call(R"({"id":2,"cmd":"stats"})").value_or("no reply"),
            R"({"id":2,"ok":true,"rooms":[{"room":"r","peers":[{"peer":"a","connected":false,"muted":false,"seconds":0.0}]}]})");
  // The reply reaches the connection's queue through its reader thread, the notice a turn later
  // through the broadcaster's: either may be queued first.
  const std::string first = client.call(R"({"id":3,"cmd":"remove_peer","room":"r","peer":"a"})").value_or("no reply");
  const std::string second = client.read_line().value_or("no second line");
  EXPECT_EQ(std::set<std::string>({first, second}),
            std::set<std::string>({R"({"id":3,"ok":true})", R"({"event":"peer_left","room":"r","peer":"a","seconds":0.0})"}));
  EXPECT_NE(program.line_with("peer r/a left"), std::nullopt);
  shut_down(program, client, 4);
}

}  // namespace
}  // namespace vorn
