#pragma once
// The command line: four options with a value and a help option, scanned left to right on the
// main thread after the logger is set up and before any socket or file is touched.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/startup_error.h"
#include "engine/core/address.h"

namespace vorn::cli {

inline constexpr std::string_view DEFAULT_SOCKET_PATH = "/tmp/vorn-webrtc-sfu.sock";

// Written for the help option, and the end of the error for an unrecognised argument.
inline constexpr std::string_view USAGE =
    "vorn-webrtc-sfu \u2014 SFU data plane for vorn-software/halyard\n"
    "\n"
    "USAGE:\n"
    "    vorn-webrtc-sfu [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --socket <path>      Control socket path   [default: /tmp/vorn-webrtc-sfu.sock]\n"
    "    --udp-ip <ip>        Media UDP bind ip     [default: 0.0.0.0]\n"
    "    --udp-port <port>    Media UDP port        [default: 0 = ephemeral]\n"
    "    --public-ip <ip>     IP advertised to browsers in ICE candidates\n"
    "                         [default: the default-route interface address]\n"
    "    -h, --help           Show this help\n";

inline constexpr std::string_view ADDR_PARSE_ERROR_TEXT = "invalid IP address syntax";

struct Options {
  std::string socket_path{DEFAULT_SOCKET_PATH};
  engine::IpAddr udp_ip;  // 0.0.0.0
  uint16_t udp_port = 0;  // the system picks the port at bind time
  std::optional<engine::IpAddr> public_ip;

  friend bool operator==(const Options&, const Options&) = default;
};

struct ShowHelp {
  friend bool operator==(const ShowHelp&, const ShowHelp&) = default;
};

using CommandLine = std::variant<Options, ShowHelp>;

// The argument sequence. Each argument is checked for UTF-8 when it is taken, not before, so
// arguments after the point where the scan stops are never examined.
class Arguments {
 public:
  explicit Arguments(std::span<const char* const> args) : args_(args) {}

  // The next argument, or none at the end. An argument that is not valid UTF-8 ends the
  // calling thread abnormally.
  std::optional<std::string_view> next();

 private:
  std::span<const char* const> args_;
  size_t position_ = 0;
};

// The kinds of error of the unsigned-integer reader, with their texts.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow };
std::string_view int_error_text(IntErrorKind kind);

// Decimal with one optional leading "+", leading zeros allowed, 0 to 65535, no trimming; the
// first problem met from the left decides the error.
std::expected<uint16_t, IntErrorKind> parse_port(std::string_view text);

// Takes the next argument as the value of `option`, whatever it is (also "" or "--help").
std::expected<std::string, common::StartupError> next_option_value(Arguments& args,
                                                                   std::string_view option);
common::StartupError udp_port_error(IntErrorKind kind);
common::StartupError unknown_option_error(std::string_view argument);

// Scans the arguments that follow the program name.
std::expected<CommandLine, common::StartupError> scan_arguments(Arguments& args);
// Scans a whole argv (program name first, which is checked for UTF-8 and skipped).
std::expected<CommandLine, common::StartupError> scan_command_line(
    std::span<const char* const> argv);

struct Exit {
  int status;
};

// What main does with its command line: the options to start with, or the exit status after
// USAGE went to standard output (0) or the error to standard error (1). A USAGE that cannot be
// written ends the calling thread abnormally.
std::variant<Options, Exit> process_command_line(std::span<const char* const> argv);

}  // namespace vorn::cli
