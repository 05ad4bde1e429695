#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::log {
namespace {

using L = LevelFilter;
using std::nullopt;

struct FilterCase {
  const char* text;
  std::vector<Directive> directives;
  std::vector<std::string> warnings;
  bool pattern = false;
};

const std::vector<Directive> ERRORS_ONLY = {{nullopt, L::Error}};

class ParseFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(ParseFilterTest, GivesDirectivesAndWarnings) {
  const FilterCase& c = GetParam();
  std::vector<std::string> warnings;
  Filter filter = parse_filter(c.text, warnings);
  EXPECT_EQ(filter.directives(), c.directives);
  EXPECT_EQ(warnings, c.warnings);
  EXPECT_EQ(filter.has_pattern(), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseFilterTest,
    testing::Values(
        FilterCase{"info", {{nullopt, L::Info}}, {}}, FilterCase{"", ERRORS_ONLY, {}},
        FilterCase{" , ,\t", ERRORS_ONLY, {}}, FilterCase{"DEBUG", {{nullopt, L::Debug}}, {}},
        FilterCase{"oFf", {{nullopt, L::Off}}, {}},
        FilterCase{"vorn_webrtc_sfu::sfu", {{"vorn_webrtc_sfu::sfu", L::Trace}}, {}},
        FilterCase{" warn , vorn=Trace ", {{nullopt, L::Warn}, {"vorn", L::Trace}}, {}},
        FilterCase{"a=", {{"a", L::Trace}}, {}}, FilterCase{"a=debug,a=warn", {{"a", L::Warn}}, {}},
        FilterCase{"info,debug", {{nullopt, L::Debug}}, {}},
        // Shortest target first; the level-only directive counts as the shortest.
        FilterCase{
            "vorn_webrtc_sfu::sfu=trace,vorn_webrtc_sfu=warn,error",
            {{nullopt, L::Error}, {"vorn_webrtc_sfu", L::Warn}, {"vorn_webrtc_sfu::sfu", L::Trace}},
            {}},
        FilterCase{"a=bogus", ERRORS_ONLY, {"invalid logging spec 'bogus'"}},
        FilterCase{"a=bogus,b=info", {{"b", L::Info}}, {"invalid logging spec 'bogus'"}},
        FilterCase{"info,a=b=c", {{nullopt, L::Info}}, {"invalid logging spec 'a=b=c'"}},
        FilterCase{"x/y/z", ERRORS_ONLY, {"invalid logging spec 'x/y/z' (too many '/'s)"}},
        FilterCase{"debug/peer \\d+", {{nullopt, L::Debug}}, {}, true},
        FilterCase{"/left", ERRORS_ONLY, {}, true},
        FilterCase{"trace/", {{nullopt, L::Trace}}, {}, true}));

TEST(ParseFilterTest, BadRegexIsReportedAndTheDirectivesStay) {
  std::vector<std::string> warnings;
  Filter filter = parse_filter("warn,a=bogus/(", warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "invalid logging spec 'bogus'");
  EXPECT_TRUE(warnings[1].starts_with("invalid regex filter - ")) << warnings[1];
  EXPECT_GT(warnings[1].size(), std::string("invalid regex filter - ").size());
  EXPECT_FALSE(filter.has_pattern());
  EXPECT_EQ(filter.directives(), (std::vector<Directive>{{nullopt, L::Warn}}));
}

struct EnabledCase {
  const char* filter;
  Level level;
  std::string_view target;
  bool enabled;
};

class FilterEnabledTest : public testing::TestWithParam<EnabledCase> {};

TEST_P(FilterEnabledTest, LongestPrefixDecides) {
  const EnabledCase& c = GetParam();
  std::vector<std::string> warnings;
  Filter filter = parse_filter(c.filter, warnings);
  EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
      << c.filter << " level " << static_cast<int>(c.level) << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterEnabledTest,
    testing::Values(EnabledCase{"info", Level::Info, SFU, true},
                    EnabledCase{"info", Level::Debug, SFU, false},
                    EnabledCase{"info", Level::Error, "anything", true},
                    EnabledCase{"", Level::Error, SERVER, true},
                    EnabledCase{"", Level::Warn, SERVER, false},
                    EnabledCase{"off", Level::Error, SFU, false},
                    EnabledCase{"warn,vorn_webrtc_sfu::sfu=debug", Level::Debug, SFU, true},
                    EnabledCase{"warn,vorn_webrtc_sfu::sfu=debug", Level::Trace, SFU, false},
                    EnabledCase{"warn,vorn_webrtc_sfu::sfu=debug", Level::Info, SERVER, false},
                    EnabledCase{"warn,vorn_webrtc_sfu::sfu=debug", Level::Warn, SERVER, true},
                    // A target without a level allows every level, and only for its prefix.
                    EnabledCase{"vorn_webrtc_sfu::server", Level::Trace, SERVER, true},
                    EnabledCase{"vorn_webrtc_sfu::server", Level::Error, SFU, false},
                    // The longer prefix wins whatever the order of the directives.
                    EnabledCase{"vorn_webrtc_sfu::control=info,vorn_webrtc_sfu=off", Level::Info,
                                CONTROL, true},
                    EnabledCase{"vorn_webrtc_sfu::control=info,vorn_webrtc_sfu=off", Level::Error,
                                SERVER, false},
                    // Prefixes are plain text prefixes, not path components.
                    EnabledCase{"vorn_webrtc_sfu::s=debug", Level::Debug, SFU, true},
                    EnabledCase{"vorn_webrtc_sfu::s=debug", Level::Debug, SERVER, true},
                    EnabledCase{"vorn_webrtc_sfu::s=debug", Level::Debug, CONTROL, false},
                    EnabledCase{"trace,vorn_webrtc_sfu::sfu=off", Level::Error, SFU, false},
                    EnabledCase{"trace,vorn_webrtc_sfu::sfu=off", Level::Trace, SERVER, true}));

TEST(FilterTest, PatternMustMatchSomewhereInTheMessage) {
  std::vector<std::string> warnings;
  Filter filter = parse_filter("debug/peer \\d+ left", warnings);
  EXPECT_TRUE(filter.matches("room a: peer 12 left after 3 s"));
  EXPECT_FALSE(filter.matches("peer x left"));
  Filter no_pattern = parse_filter("debug", warnings);
  EXPECT_TRUE(no_pattern.matches("anything"));
  EXPECT_TRUE(warnings.empty());
}

std::chrono::system_clock::time_point at(int hour, int minute, int second, int millis = 0) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 21} + hours{hour} + minutes{minute} + seconds{second} +
         milliseconds{millis};
}

struct FormatCase {
  Level level;
  std::string_view message;
  bool colour;
  std::string expected;
};

class FormatRecordTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatRecordTest, Line) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_record(c.level, SFU, c.message, at(14, 58, 22, 999), c.colour), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatRecordTest,
    testing::Values(
        FormatCase{Level::Info, "message", false,
                   "[2026-12-21T14:58:22Z INFO  vorn_webrtc_sfu::sfu] message\n"},
        FormatCase{Level::Warn, "w", false,
                   "[2026-12-21T14:58:22Z WARN  vorn_webrtc_sfu::sfu] w\n"},
        FormatCase{Level::Error, "e", false,
                   "[2026-12-21T14:58:22Z ERROR vorn_webrtc_sfu::sfu] e\n"},
        FormatCase{Level::Debug, "", false, "[2026-12-21T14:58:22Z DEBUG vorn_webrtc_sfu::sfu] \n"},
        FormatCase{Level::Trace, "t", false,
                   "[2026-12-21T14:58:22Z TRACE vorn_webrtc_sfu::sfu] t\n"},
        FormatCase{Level::Info, "first\nsecond\nthird", false,
                   "[2026-12-21T14:58:22Z INFO  vorn_webrtc_sfu::sfu] first\n    second\n    "
                   "third\n"},
        FormatCase{Level::Warn, "w", true,
                   "[2026-12-21T14:58:22Z \x1b[33mWARN\x1b[0m  vorn_webrtc_sfu::sfu] w\n"},
        FormatCase{Level::Error, "e", true,
                   "[2026-12-21T14:58:22Z \x1b[1;31mERROR\x1b[0m vorn_webrtc_sfu::sfu] e\n"}));

TEST(FormatRecordTest, PadsSingleDigitFields) {
  using namespace std::chrono;
  auto when = sys_days{year{2027} / January / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(format_record(Level::Info, SERVER, "x", when, false),
            "[2027-01-02T03:04:05Z INFO  vorn_webrtc_sfu::server] x\n");
}

struct ColourCase {
  ColourSettings settings;
  bool colour;
};

class UseColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(UseColourTest, Decision) { EXPECT_EQ(use_colour(GetParam().settings), GetParam().colour); }

ColourSettings terminal() {
  ColourSettings s;
  s.term = "xterm-256color";
  s.stderr_is_terminal = true;
  return s;
}

ColourSettings with(ColourSettings s, auto change) {
  change(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UseColourTest,
    testing::Values(
        ColourCase{terminal(), true}, ColourCase{ColourSettings{}, false},
        ColourCase{with(ColourSettings{}, [](auto& s) { s.style = "always"; }), true},
        ColourCase{with(terminal(), [](auto& s) { s.style = "never"; }), false},
        ColourCase{with(ColourSettings{}, [](auto& s) { s.style = "Always"; }), false},
        ColourCase{with(ColourSettings{}, [](auto& s) { s.style = "auto"; }), false},
        ColourCase{with(terminal(), [](auto& s) { s.no_color = "1"; }), false},
        ColourCase{with(terminal(), [](auto& s) { s.no_color = ""; }), true},
        ColourCase{with(ColourSettings{}, [](auto& s) { s.clicolor_force = "1"; }), true},
        ColourCase{with(ColourSettings{}, [](auto& s) { s.clicolor_force = "0"; }), false},
        ColourCase{with(terminal(), [](auto& s) { s.clicolor = "0"; }), false},
        ColourCase{with(terminal(), [](auto& s) { s.term = "dumb"; }), false},
        ColourCase{with(terminal(),
                        [](auto& s) {
                          s.term = "dumb";
                          s.clicolor = "1";
                        }),
                   true},
        ColourCase{with(ColourSettings{},
                        [](auto& s) {
                          s.style = "always";
                          s.no_color = "1";
                        }),
                   true}));

// Runs `body` with standard error redirected into a pipe and returns what it wrote.
template <typename Body>
std::string capture_stderr(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// Replaces each record's time stamp with "T".
std::string without_times(const std::string& out) {
  return std::regex_replace(out, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"), "[T ");
}

TEST(LoggerTest, MacrosFormatOnlyEnabledRecordsAndApplyThePattern) {
  std::vector<std::string> warnings;
  install(parse_filter("info,vorn_webrtc_sfu::control=off/peer", warnings), false);
  int formatted = 0;
  auto count = [&formatted] { return ++formatted; };
  std::string out = capture_stderr([&] {
    VORN_INFO(SFU, "peer {} joined", 7);
    VORN_INFO(SFU, "room created");  // no match of the pattern
    VORN_DEBUG(SFU, "peer {}", count());
    VORN_ERROR(CONTROL, "peer {}", count());
    VORN_WARN(SERVER, "peer a\nline two");
  });
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(without_times(out),
            "[T INFO  vorn_webrtc_sfu::sfu] peer 7 joined\n"
            "[T WARN  vorn_webrtc_sfu::server] peer a\n    line two\n");
  install(Filter(), false);
}

TEST(LoggerTest, RecordsOfConcurrentThreadsStayWhole) {
  std::vector<std::string> warnings;
  install(parse_filter("trace", warnings), false);
  constexpr int THREADS = 4, RECORDS = 100;
  std::string out = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < RECORDS; ++i) VORN_DEBUG(SFU, "thread {} record {}", t, i);
      });
    }
    for (auto& thread : threads) thread.join();
  });
  install(Filter(), false);

  const std::regex WHOLE_RECORD(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ DEBUG vorn_webrtc_sfu::sfu\] thread \d record \d+)");
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, WHOLE_RECORD)) << line;
  }
  EXPECT_EQ(count, THREADS * RECORDS);
}

}  // namespace
}  // namespace vorn::log
