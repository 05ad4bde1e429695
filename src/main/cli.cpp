#include "main/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/os_error.h"
#include "common/panic.h"

namespace vorn::cli {

using common::StartupError;
using engine::IpAddr;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Reads a dotted IPv4 address at the start of `text`, advancing `position` past it.
std::optional<std::array<uint8_t, 4>> read_ipv4(std::string_view text, size_t& position) {
  std::array<uint8_t, 4> octets{};
  size_t p = position;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p >= text.size() || text[p] != '.') return std::nullopt;
      ++p;
    }
    size_t start = p;
    unsigned value = 0;
    while (p < text.size() && p - start < 3 && is_digit(text[p])) {
      value = value * 10 + static_cast<unsigned>(text[p] - '0');
      ++p;
    }
    size_t digits = p - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets[i] = static_cast<uint8_t>(value);
  }
  position = p;
  return octets;
}

// One side of a "::" (or the whole address without one): groups separated by ":", the last of
// which may be a dotted IPv4 address standing for two groups when `ipv4_tail_allowed`.
std::optional<std::vector<uint16_t>> read_groups(std::string_view text, bool ipv4_tail_allowed) {
  std::vector<uint16_t> groups;
  if (text.empty()) return groups;
  while (true) {
    size_t end = text.find(':');
    std::string_view element = text.substr(0, end);
    bool last = end == std::string_view::npos;
    if (last && ipv4_tail_allowed && element.find('.') != std::string_view::npos) {
      size_t position = 0;
      auto octets = read_ipv4(element, position);
      if (!octets || position != element.size()) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*octets)[0] << 8 | (*octets)[1]));
      groups.push_back(static_cast<uint16_t>((*octets)[2] << 8 | (*octets)[3]));
      return groups;
    }
    if (element.empty() || element.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : element) {
      auto digit = hex_value(c);
      if (!digit) return std::nullopt;
      value = value * 16 + *digit;
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (last) return groups;
    text.remove_prefix(end + 1);
  }
}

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
  if (!is_valid_utf8(arg)) {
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

std::optional<IpAddr> parse_ipv4(std::string_view text) {
  size_t position = 0;
  auto octets = read_ipv4(text, position);
  if (!octets || position != text.size()) return std::nullopt;
  return IpAddr::v4(*octets);
}

std::optional<IpAddr> parse_ipv6(std::string_view text) {
  size_t gap = text.find("::");
  std::vector<uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    auto groups = read_groups(text, true);
    if (!groups || groups->size() != 8) return std::nullopt;
    head = std::move(*groups);
  } else {
    std::string_view after = text.substr(gap + 2);
    // "::" stands for at least one group, so the two sides hold seven at most together.
    auto before_groups = read_groups(text.substr(0, gap), false);
    auto after_groups = read_groups(after, true);
    if (!before_groups || !after_groups || before_groups->size() + after_groups->size() > 7) {
      return std::nullopt;
    }
    head = std::move(*before_groups);
    tail = std::move(*after_groups);
  }

  std::array<uint8_t, 16> octets{};
  auto put = [&octets](size_t index, uint16_t group) {
    octets[2 * index] = static_cast<uint8_t>(group >> 8);
    octets[2 * index + 1] = static_cast<uint8_t>(group & 0xff);
  };
  for (size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  for (size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return IpAddr::v6(octets);
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // UTF-16 surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return false;
    }
    i += length;
  }
  return true;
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
    if (auto ip = parse_ip_addr(*value)) return *ip;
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
