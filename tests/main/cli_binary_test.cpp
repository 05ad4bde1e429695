// The command line as a user meets it: the real program, its standard output, standard error
// and exit status. Only runs that end during the scan are made here, so none of them binds a
// socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "main/cli.h"

namespace vorn::cli {
namespace {

const char* const BINARY = VORN_BINARY_DIR "/vorn-webrtc-sfu";

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

enum class Stdout { Pipe, DevFull, ClosedPipe };

struct RunSetup {
  std::vector<std::string> env;  // the child's whole environment
  Stdout stdout_kind = Stdout::Pipe;
  bool stderr_to_dev_full = false;
};

ProgramRun run_program(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (setup.stdout_kind == Stdout::DevFull) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  if (setup.stderr_to_dev_full) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // With the reading end gone before the child writes, its write fails with EPIPE.
  if (setup.stdout_kind == Stdout::ClosedPipe) close(out_pipe[0]);

  std::vector<char*> argv = {const_cast<char*>(BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : setup.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid;
  int spawned = posix_spawn(&pid, BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << BINARY;
    return {};
  }

  ProgramRun run;
  std::vector<pollfd> fds;
  if (setup.stdout_kind != Stdout::ClosedPipe) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), 10'000) <= 0) {
      ADD_FAILURE() << "the program did not finish";
      kill(pid, SIGKILL);
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == err_pipe[0] ? run.err : run.out).append(buf, static_cast<size_t>(n));
        ++i;
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

const std::vector<std::string> PLAIN_ENV = {"PATH=/usr/bin:/bin"};

std::string usage() { return std::string(USAGE); }
std::string unknown(const std::string& arg) {
  return "Error: unknown option: " + arg + "\n\n" + usage() + "\n";
}
std::string caused(const std::string& message, const std::string& cause) {
  return "Error: " + message + "\n\nCaused by:\n    " + cause + "\n";
}

struct BinaryCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> env = PLAIN_ENV;
};

class CommandLineBinaryTest : public testing::TestWithParam<BinaryCase> {};

TEST_P(CommandLineBinaryTest, OutputAndStatus) {
  const BinaryCase& c = GetParam();
  ProgramRun run = run_program(c.args, {.env = c.env});
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineBinaryTest,
    testing::Values(
        BinaryCase{"short_help", {"-h"}, usage(), "", 0},
        BinaryCase{"long_help", {"--help"}, usage(), "", 0},
        BinaryCase{"help_then_unknown", {"--help", "-x"}, usage(), "", 0},
        BinaryCase{"help_after_valid_options",
                   {"--socket", "/nonexistent/dir/s.sock", "--udp-port", "1", "-h"},
                   usage(),
                   "",
                   0},
        BinaryCase{"unknown_then_help", {"-x", "--help"}, "", unknown("-x"), 1},
        BinaryCase{"bad_port_then_help",
                   {"--udp-port", "x", "--help"},
                   "",
                   caused("--udp-port", "invalid digit found in string"),
                   1},
        BinaryCase{
            "socket_without_value", {"--socket"}, "", "Error: --socket requires a value\n", 1},
        BinaryCase{
            "udp_ip_without_value", {"--udp-ip"}, "", "Error: --udp-ip requires a value\n", 1},
        BinaryCase{"udp_port_without_value",
                   {"--udp-port"},
                   "",
                   "Error: --udp-port requires a value\n",
                   1},
        BinaryCase{"public_ip_without_value",
                   {"--public-ip"},
                   "",
                   "Error: --public-ip requires a value\n",
                   1},
        BinaryCase{"port_empty",
                   {"--udp-port", ""},
                   "",
                   caused("--udp-port", "cannot parse integer from empty string"),
                   1},
        BinaryCase{"port_too_large",
                   {"--udp-port", "65536"},
                   "",
                   caused("--udp-port", "number too large to fit in target type"),
                   1},
        BinaryCase{"port_negative",
                   {"--udp-port", "-1"},
                   "",
                   caused("--udp-port", "invalid digit found in string"),
                   1},
        BinaryCase{"port_lone_plus",
                   {"--udp-port", "+"},
                   "",
                   caused("--udp-port", "invalid digit found in string"),
                   1},
        BinaryCase{"ports_x_then_2",
                   {"--udp-port", "x", "--udp-port", "2"},
                   "",
                   caused("--udp-port", "invalid digit found in string"),
                   1},
        BinaryCase{"udp_ip_leading_zero",
                   {"--udp-ip", "01.2.3.4"},
                   "",
                   caused("--udp-ip", "invalid IP address syntax"),
                   1},
        BinaryCase{"udp_ip_with_port",
                   {"--udp-ip", "1.2.3.4:80"},
                   "",
                   caused("--udp-ip", "invalid IP address syntax"),
                   1},
        BinaryCase{"public_ip_bracketed",
                   {"--public-ip", "[::1]"},
                   "",
                   caused("--public-ip", "invalid IP address syntax"),
                   1},
        BinaryCase{"public_ip_leading_space",
                   {"--public-ip", " 1.2.3.4"},
                   "",
                   caused("--public-ip", "invalid IP address syntax"),
                   1},
        BinaryCase{"equals_form", {"--socket=/run/x.sock"}, "", unknown("--socket=/run/x.sock"), 1},
        BinaryCase{"single_dash_help", {"-help"}, "", unknown("-help"), 1},
        BinaryCase{"upper_case_help", {"--HELP"}, "", unknown("--HELP"), 1},
        BinaryCase{"plain_word", {"serve"}, "", unknown("serve"), 1},
        BinaryCase{
            "value_after_socket_is_not_help", {"--socket", "--help", "-x"}, "", unknown("-x"), 1},
        // The logger is set up before the scan, so its warnings come first.
        BinaryCase{"filter_warnings_before_help",
                   {"--help"},
                   usage(),
                   "warning: invalid logging spec 'loud', ignoring it\n"
                   "warning: invalid logging spec 'a=b=c', ignoring it\n",
                   0,
                   {"PATH=/usr/bin:/bin", "VORN_SFU_LOG=info,x=loud,a=b=c"}},
        BinaryCase{
            "filter_warning_before_error",
            {"-x"},
            "",
            "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n" + unknown("-x"),
            1,
            {"PATH=/usr/bin:/bin", "VORN_SFU_LOG=a/b/c"}}),
    [](const testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

TEST(CommandLineBinaryTest, InvalidUtf8ArgumentEndsAbnormally) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"\xff"}, std::vector<std::string>{"--socket", "/tmp/\xc3"},
        std::vector<std::string>{"--udp-port", "1", "\xed\xa0\x80"}}) {
    ProgramRun run = run_program(args, {.env = PLAIN_ENV});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("thread 'main' ended abnormally: ")) << run.err;
    EXPECT_NE(run.err.find("UTF-8"), std::string::npos) << run.err;
  }
}

TEST(CommandLineBinaryTest, ArgumentsAfterTheStopAreNotExamined) {
  ProgramRun help = run_program({"--help", "\xff"}, {.env = PLAIN_ENV});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage());
  ProgramRun unknown_first = run_program({"-x", "\xff"}, {.env = PLAIN_ENV});
  EXPECT_EQ(unknown_first.status, 1);
  EXPECT_EQ(unknown_first.err, unknown("-x"));
}

TEST(CommandLineBinaryTest, UsageThatCannotBeWrittenEndsAbnormally) {
  for (Stdout kind : {Stdout::DevFull, Stdout::ClosedPipe}) {
    ProgramRun run = run_program({"--help"}, {.env = PLAIN_ENV, .stdout_kind = kind});
    // Exit status 101, not death by SIGPIPE: the signal is ignored.
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(run.err.starts_with("thread 'main' ended abnormally: ")) << run.err;
  }
}

TEST(CommandLineBinaryTest, ErrorThatCannotBeWrittenKeepsStatusOne) {
  ProgramRun run = run_program({"-x"}, {.env = PLAIN_ENV, .stderr_to_dev_full = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace vorn::cli
