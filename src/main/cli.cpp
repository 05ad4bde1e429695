#include "main/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/panic.h"
#include "common/utf8.h"

namespace vorn::cli {

using common::StartupError;
using engine::IpAddr;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string escape_bytes(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> Arguments::next() {
  if (position_ >= args_.size()) return std::nullopt;
  std::string_view arg = args_[position_++];
  if (!common::is_valid_utf8(arg)) {
    common::abnormal_end(
        fmt::format("command-line argument is not valid UTF-8: \"{}\"", escape_bytes(arg)));
  }
  return arg;
}

std::string_view int_error_text(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<uint16_t, IntErrorKind> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(IntErrorKind::InvalidDigit);
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(IntErrorKind::PosOverflow);
  }
  return static_cast<uint16_t>(value);
}

std::expected<std::string, StartupError> next_option_value(Arguments& args,
                                                           std::string_view option) {
  if (auto value = args.next()) return std::string(*value);
  return std::unexpected(StartupError::plain(fmt::format("{} requires a value", option)));
}

StartupError udp_port_error(IntErrorKind kind) {
  return StartupError::context("--udp-port", std::string(int_error_text(kind)));
}

StartupError unknown_option_error(std::string_view argument) {
  return StartupError::plain(fmt::format("unknown option: {}\n\n{}", argument, USAGE));
}

std::expected<CommandLine, StartupError> scan_arguments(Arguments& args) {
  Options options;
  auto read_address = [&args](std::string_view option) -> std::expected<IpAddr, StartupError> {
    auto value = next_option_value(args, option);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto ip = IpAddr::parse(*value)) return *ip;
    return std::unexpected(
        StartupError::context(std::string(option), std::string(ADDR_PARSE_ERROR_TEXT)));
  };

  while (auto arg = args.next()) {
    if (*arg == "-h" || *arg == "--help") return ShowHelp{};
    if (*arg == "--socket") {
      auto value = next_option_value(args, *arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.socket_path = std::move(*value);
    } else if (*arg == "--udp-ip") {
      auto ip = read_address(*arg);
      if (!ip) return std::unexpected(std::move(ip.error()));
      options.udp_ip = *ip;
    } else if (*arg == "--public-ip") {
      auto ip = read_address(*arg);
      if (!ip) return std::unexpected(std::move(ip.error()));
      options.public_ip = *ip;
    } else if (*arg == "--udp-port") {
      auto value = next_option_value(args, *arg);
      if (!value) return std::unexpected(std::move(value.error()));
      auto port = parse_port(*value);
      if (!port) return std::unexpected(udp_port_error(port.error()));
      options.udp_port = *port;
    } else {
      return std::unexpected(unknown_option_error(*arg));
    }
  }
  return options;
}

std::expected<CommandLine, StartupError> scan_command_line(std::span<const char* const> argv) {
  Arguments args(argv);
  args.next();  // the program name
  return scan_arguments(args);
}

std::variant<Options, Exit> process_command_line(std::span<const char* const> argv) {
  auto scanned = scan_command_line(argv);
  if (!scanned) {
    common::report_startup_error(scanned.error());
    return Exit{common::STARTUP_ERROR_EXIT_STATUS};
  }
  if (std::holds_alternative<ShowHelp>(*scanned)) {
    if (!common::write_in_one_piece(STDOUT_FILENO, USAGE)) {
      common::abnormal_end(
          fmt::format("failed printing to stdout: {}", common::os_error_text(errno)));
    }
    return Exit{0};
  }
  return std::get<Options>(std::move(*scanned));
}

}  // namespace vorn::cli
