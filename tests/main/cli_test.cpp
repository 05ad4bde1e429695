#include "main/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/panic.h"

namespace vorn::cli {
namespace {

using common::StartupError;
using engine::IpAddr;

std::expected<CommandLine, StartupError> scan(std::vector<const char*> args) {
  args.insert(args.begin(), "vorn-webrtc-sfu");
  return scan_command_line(args);
}

Options options_of(const std::expected<CommandLine, StartupError>& scanned) {
  EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().render());
  if (!scanned || !std::holds_alternative<Options>(*scanned)) return {};
  return std::get<Options>(*scanned);
}

TEST(ScanTest, NoArgumentsGiveTheDefaults) {
  Options o = options_of(scan({}));
  EXPECT_EQ(o.socket_path, "/tmp/vorn-webrtc-sfu.sock");
  EXPECT_EQ(o.udp_ip, IpAddr::v4(0, 0, 0, 0));
  EXPECT_TRUE(o.udp_ip.is_v4());
  EXPECT_EQ(o.udp_port, 0);
  EXPECT_FALSE(o.public_ip.has_value());
}

TEST(ScanTest, EveryOptionTakesItsValue) {
  Options o = options_of(scan({"--socket", "/run/s.sock", "--udp-ip", "::", "--udp-port", "+8000",
                               "--public-ip", "::ffff:10.0.0.1"}));
  EXPECT_EQ(o.socket_path, "/run/s.sock");
  EXPECT_EQ(o.udp_ip.to_string(), "::");
  EXPECT_EQ(o.udp_port, 8000);
  ASSERT_TRUE(o.public_ip.has_value());
  EXPECT_EQ(o.public_ip->to_string(), "::ffff:10.0.0.1");
}

struct SocketValueCase {
  std::vector<const char*> args;
  std::string socket_path;
};

class SocketValueTest : public testing::TestWithParam<SocketValueCase> {};

// The value after an option is taken verbatim, even when it looks like an option.
TEST_P(SocketValueTest, TakenVerbatim) {
  EXPECT_EQ(options_of(scan(GetParam().args)).socket_path, GetParam().socket_path);
}

INSTANTIATE_TEST_SUITE_P(Table, SocketValueTest,
                         testing::Values(SocketValueCase{{"--socket", "--udp-ip"}, "--udp-ip"},
                                         SocketValueCase{{"--socket", "--help"}, "--help"},
                                         SocketValueCase{{"--socket", ""}, ""},
                                         SocketValueCase{{"--socket", "a", "--socket", "b"}, "b"},
                                         SocketValueCase{{"--socket", "r\xc3\xa9p"},
                                                         "r\xc3\xa9p"}));

TEST(ScanTest, LaterValidValueReplacesEarlier) {
  EXPECT_EQ(options_of(scan({"--udp-port", "1", "--udp-port", "2"})).udp_port, 2);
  auto scanned = scan({"--udp-port", "x", "--udp-port", "2"});
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), udp_port_error(IntErrorKind::InvalidDigit));
}

struct OutcomeCase {
  std::vector<const char*> args;
  std::optional<StartupError> error;  // none: the help option
};

class ScanOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ScanOutcomeTest, HelpOrError) {
  auto scanned = scan(GetParam().args);
  if (GetParam().error) {
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error(), *GetParam().error);
  } else {
    ASSERT_TRUE(scanned.has_value()) << scanned.error().render();
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*scanned));
  }
}

StartupError addr_error(const char* option) {
  return StartupError::context(option, "invalid IP address syntax");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanOutcomeTest,
    testing::Values(
        OutcomeCase{{"-h"}, {}}, OutcomeCase{{"--help"}, {}}, OutcomeCase{{"--help", "-x"}, {}},
        OutcomeCase{{"--udp-port", "9", "-h", "--udp-port", "x"}, {}},
        OutcomeCase{{"-x", "--help"}, unknown_option_error("-x")},
        OutcomeCase{{"--udp-port", "x", "--help"}, udp_port_error(IntErrorKind::InvalidDigit)},
        OutcomeCase{{"--socket=/run/x.sock"}, unknown_option_error("--socket=/run/x.sock")},
        OutcomeCase{{"-help"}, unknown_option_error("-help")},
        OutcomeCase{{"--HELP"}, unknown_option_error("--HELP")},
        OutcomeCase{{"serve"}, unknown_option_error("serve")},
        OutcomeCase{{"--"}, unknown_option_error("--")},
        OutcomeCase{{""}, unknown_option_error("")},
        OutcomeCase{{"--socket"}, StartupError::plain("--socket requires a value")},
        OutcomeCase{{"--udp-ip"}, StartupError::plain("--udp-ip requires a value")},
        OutcomeCase{{"--udp-port"}, StartupError::plain("--udp-port requires a value")},
        OutcomeCase{{"--public-ip"}, StartupError::plain("--public-ip requires a value")},
        OutcomeCase{{"--udp-ip", "1.2.3.4:80"}, addr_error("--udp-ip")},
        OutcomeCase{{"--public-ip", "[::1]"}, addr_error("--public-ip")},
        OutcomeCase{{"--udp-port", ""}, udp_port_error(IntErrorKind::Empty)},
        OutcomeCase{{"--udp-port", "65536"}, udp_port_error(IntErrorKind::PosOverflow)}));

TEST(ScanTest, ErrorTexts) {
  EXPECT_EQ(unknown_option_error("-x").render(),
            "Error: unknown option: -x\n\n" + std::string(USAGE) + "\n");
  EXPECT_EQ(udp_port_error(IntErrorKind::InvalidDigit).render(),
            "Error: --udp-port\n\nCaused by:\n    invalid digit found in string\n");
  EXPECT_EQ(udp_port_error(IntErrorKind::Empty).cause(), "cannot parse integer from empty string");
  EXPECT_EQ(udp_port_error(IntErrorKind::PosOverflow).cause(),
            "number too large to fit in target type");
}

TEST(NextOptionValueTest, TakesAnyNextArgumentAndFailsAtTheEnd) {
  std::vector<const char*> argv = {"-", ""};
  Arguments args(argv);
  EXPECT_EQ(next_option_value(args, "--socket"), "-");
  EXPECT_EQ(next_option_value(args, "--socket"), "");
  auto missing = next_option_value(args, "--socket");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StartupError::plain("--socket requires a value"));
}

struct PortCase {
  const char* text;
  std::expected<uint16_t, IntErrorKind> expected;
};

class ParsePortTest : public testing::TestWithParam<PortCase> {};

TEST_P(ParsePortTest, Value) { EXPECT_EQ(parse_port(GetParam().text), GetParam().expected); }

std::unexpected<IntErrorKind> fails(IntErrorKind kind) { return std::unexpected(kind); }

INSTANTIATE_TEST_SUITE_P(
    Table, ParsePortTest,
    testing::Values(PortCase{"0", 0}, PortCase{"+8000", 8000}, PortCase{"00080", 80},
                    PortCase{"65535", 65535}, PortCase{"0000000000065535", 65535},
                    PortCase{"", fails(IntErrorKind::Empty)},
                    PortCase{"+", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"-", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"-1", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"-0", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"++1", fails(IntErrorKind::InvalidDigit)},
                    PortCase{" 80", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"80 ", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"8x", fails(IntErrorKind::InvalidDigit)},
                    PortCase{"65536", fails(IntErrorKind::PosOverflow)},
                    PortCase{"99999999999999999999", fails(IntErrorKind::PosOverflow)},
                    // The first problem from the left decides.
                    PortCase{"99999x", fails(IntErrorKind::PosOverflow)},
                    PortCase{"6553x9", fails(IntErrorKind::InvalidDigit)}));

struct IpCase {
  const char* text;
  std::optional<std::string> parsed;  // canonical text; none when refused
  bool v6 = false;
};

class AddressValueTest : public testing::TestWithParam<IpCase> {};

// Both address options take the same syntax; a refused value gets the same error from each.
TEST_P(AddressValueTest, AcceptedOrRefused) {
  for (const char* option : {"--udp-ip", "--public-ip"}) {
    auto scanned = scan({option, GetParam().text});
    if (!GetParam().parsed) {
      ASSERT_FALSE(scanned.has_value()) << option << " " << GetParam().text;
      EXPECT_EQ(scanned.error(), StartupError::context(option, "invalid IP address syntax"));
      continue;
    }
    const Options o = options_of(scanned);
    const IpAddr ip = std::string_view(option) == "--udp-ip" ? o.udp_ip : o.public_ip.value_or(IpAddr());
    EXPECT_EQ(ip.to_string(), *GetParam().parsed) << option;
    EXPECT_EQ(ip.is_v6(), GetParam().v6) << option;
  }
}

const std::optional<std::string> REFUSED;

INSTANTIATE_TEST_SUITE_P(
    Table, AddressValueTest,
    testing::Values(
        IpCase{"0.0.0.0", "0.0.0.0"}, IpCase{"1.2.3.4", "1.2.3.4"},
        IpCase{"255.255.255.255", "255.255.255.255"}, IpCase{"10.0.0.100", "10.0.0.100"},
        IpCase{"01.2.3.4", REFUSED}, IpCase{"1.2.3.04", REFUSED}, IpCase{"1.2.3.256", REFUSED},
        IpCase{"1.2.3.1000", REFUSED}, IpCase{"1.2.3", REFUSED}, IpCase{"1.2.3.4.5", REFUSED},
        IpCase{"1.2.3.4.", REFUSED}, IpCase{"1..3.4", REFUSED}, IpCase{"1.2.3.4:80", REFUSED},
        IpCase{" 1.2.3.4", REFUSED}, IpCase{"1.2.3.4 ", REFUSED}, IpCase{"", REFUSED},
        IpCase{"localhost", REFUSED}, IpCase{"+1.2.3.4", REFUSED}, IpCase{"::", "::", true},
        IpCase{"::1", "::1", true}, IpCase{"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
        IpCase{"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", true},
        IpCase{"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", true},
        IpCase{"2001:db8::2:1", "2001:db8::2:1", true}, IpCase{"fe80::", "fe80::", true},
        IpCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
        IpCase{"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", true},
        IpCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
        IpCase{"1::1.2.3.4", "1::102:304", true},
        IpCase{"64:ff9b::192.0.2.33", "64:ff9b::c000:221", true}, IpCase{"1::2::3", REFUSED},
        IpCase{":::", REFUSED}, IpCase{"1:::2", REFUSED}, IpCase{"12345::", REFUSED},
        IpCase{"::12345", REFUSED}, IpCase{"1:2:3:4:5:6:7", REFUSED},
        IpCase{"1:2:3:4:5:6:7:8:9", REFUSED}, IpCase{"1:2:3:4:5:6:7:8::", REFUSED},
        IpCase{"::1:2:3:4:5:6:7:8", REFUSED}, IpCase{"1:2:3:4::5:6:7:8", REFUSED},
        IpCase{":1::", REFUSED}, IpCase{"1::2:", REFUSED}, IpCase{"[::1]", REFUSED},
        IpCase{"fe80::1%eth0", REFUSED}, IpCase{"::/0", REFUSED}, IpCase{"::g", REFUSED},
        IpCase{" ::", REFUSED}, IpCase{"1.2.3.4::", REFUSED}, IpCase{"::1.2.3.4:1", REFUSED},
        IpCase{"::01.2.3.4", REFUSED}, IpCase{"::1.2.3", REFUSED},
        IpCase{"1:2:3:4:5:6:7:1.2.3.4", REFUSED}, IpCase{"1:2:3:4:5:6::1.2.3.4", REFUSED}));

TEST(ArgumentsTest, InvalidUtf8EndsAbnormallyOnlyWhenReached) {
  EXPECT_THROW(scan({"\xff"}), common::AbnormalEnd);
  EXPECT_THROW(scan({"--socket", "\xff"}), common::AbnormalEnd);
  EXPECT_THROW(scan({"--udp-port", "1", "\xc3"}), common::AbnormalEnd);
  // The scan stops before the bad argument.
  EXPECT_NO_THROW(scan({"--help", "\xff"}));
  EXPECT_NO_THROW(scan({"-x", "\xff"}));
  std::vector<const char*> bad_name = {"\xfe", "--help"};
  EXPECT_THROW(scan_command_line(bad_name), common::AbnormalEnd);
}

TEST(UsageTest, TwelveLinesByteForByte) {
  const std::vector<std::string> lines = {
      "vorn-webrtc-sfu \xe2\x80\x94 SFU data plane for vorn-software/halyard",
      "",
      "USAGE:",
      "    vorn-webrtc-sfu [OPTIONS]",
      "",
      "OPTIONS:",
      "    --socket <path>      Control socket path   [default: /tmp/vorn-webrtc-sfu.sock]",
      "    --udp-ip <ip>        Media UDP bind ip     [default: 0.0.0.0]",
      "    --udp-port <port>    Media UDP port        [default: 0 = ephemeral]",
      "    --public-ip <ip>     IP advertised to browsers in ICE candidates",
      "                         [default: the default-route interface address]",
      "    -h, --help           Show this help",
  };
  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(USAGE, expected);

  // Descriptions start in column 26, same-line default notes in column 48.
  for (size_t i = 6; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_EQ(line.substr(0, 4), "    ") << line;
    EXPECT_EQ(line[24], ' ') << line;
    EXPECT_NE(line[25], ' ') << line;
    EXPECT_NE(line.back(), ' ') << line;
    if (i >= 6 && i <= 8) {
      EXPECT_EQ(line.substr(47, 9), "[default:") << line;
      EXPECT_EQ(line[46], ' ') << line;
    }
  }
  EXPECT_EQ(lines[10].find('['), 25u);
}

}  // namespace
}  // namespace vorn::cli
