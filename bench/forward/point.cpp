/*
 * Turns a benchmark's argv into a CommandLine and supplies the points measured when none are
 * named. parse_command_line walks argv once; an option with a value consumes the argument after
 * it, and the text of --points goes through parse_points. A flag beyond the common options is
 * matched only against the list the calling program passes in, and print_usage builds its text
 * from that same list, so programs with different flags share one parser. A bad point list or an
 * unknown argument ends in nullopt after a message on standard error.
 */
#include "bench/forward/point.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vorn::bench {

namespace {

std::string_view flag_name(Flag flag) {
  switch (flag) {
    case Flag::Profile: return "--profile";
    case Flag::Lean: return "--lean";
    case Flag::Saturation: return "--saturation";
    case Flag::NoMatrix: return "--no-matrix";
  }
  return {};
}

// Empty means the flag takes no value, and print_usage then shows its bare name in brackets.
std::string_view flag_usage(Flag flag) { return flag == Flag::Profile ? "[--profile gcm|cm]" : ""; }

bool takes_value(Flag flag) { return flag == Flag::Profile; }

// Fractions count down to the millisecond: "2.5" gives 2500 ms. Text that does not start with a
// number gives 0.
std::chrono::milliseconds seconds_text(const char* text) {
  return std::chrono::milliseconds(static_cast<long>(std::atof(text) * 1000));
}

void print_usage(std::string_view program, std::initializer_list<Flag> flags) {
  // "usage: " and the space after the name make 8 characters, so the padding puts the second
  // line's options under the first's.
  std::string usage = "usage: " + std::string(program) +
                      " [--points room:N,fanout:N,...] [--runs N] [--seconds S] [--warmup S]\n" +
                      std::string(program.size() + 8, ' ');
  for (Flag flag : flags) {
    const std::string_view shown = flag_usage(flag);
    usage += shown.empty() ? "[" + std::string(flag_name(flag)) + "] " : std::string(shown) + " ";
  }
  usage += "[--build-dir DIR]\n";
  std::fputs(usage.c_str(), stderr);
}

}  // namespace

std::vector<Point> default_matrix() {
  std::vector<Point> points;
  for (size_t n : {2, 5, 10, 25}) points.push_back({Point::Shape::Room, n});
  for (size_t n : {1, 10, 100, 300}) points.push_back({Point::Shape::Fanout, n});
  return points;
}

std::optional<std::vector<Point>> parse_points(std::string_view text) {
  std::vector<Point> points;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A trailing comma leaves nothing to read and is accepted; an empty item between two commas
    // has no colon and fails.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view shape = item.substr(0, colon);
    size_t size = 0;
    // "room:" without digits leaves size at 0, which the minimums below refuse.
    for (char c : item.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<size_t>(c - '0');
    }
    if (shape == "room" && size >= 2)
      points.push_back({Point::Shape::Room, size});
    else if (shape == "fanout" && size >= 1)
      points.push_back({Point::Shape::Fanout, size});
    else
      return std::nullopt;
  }
  // Reached with no points only when the text was empty.
  if (points.empty()) return std::nullopt;
  return points;
}

std::optional<CommandLine> parse_command_line(int argc, char** argv, std::string_view program,
                                              std::initializer_list<Flag> flags) {
  CommandLine line;
  line.options.binary_dir = "build";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    const Flag* flag = std::find_if(flags.begin(), flags.end(), [&](Flag f) { return flag_name(f) == arg; });
    // A value flag that ends argv is treated as unknown, so the Profile branch can read argv[++i]
    // without checking.
    if (flag != flags.end() && takes_value(*flag) && !has_value) flag = flags.end();
    if (arg == "--points" && has_value) {
      auto parsed = parse_points(argv[++i]);
      if (!parsed) {
        std::fprintf(stderr, "bad --points: %s\n", argv[i]);
        return std::nullopt;
      }
      line.points = std::move(*parsed);
    } else if (arg == "--runs" && has_value) {
      // atoi gives 0 for text that is no number; the floor of 1 keeps at least one run per point.
      line.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && has_value) {
      line.options.measure = seconds_text(argv[++i]);
    } else if (arg == "--warmup" && has_value) {
      line.options.warmup = seconds_text(argv[++i]);
    } else if (arg == "--build-dir" && has_value) {
      line.options.binary_dir = argv[++i];
    } else if (flag == flags.end()) {
      // A common option missing its value lands here too. The branches below dereference flag, so
      // this test must precede them.
      print_usage(program, flags);
      return std::nullopt;
    } else if (*flag == Flag::Profile) {
      line.options.profile = std::string_view(argv[++i]) == "cm" ? engine::srtp::SrtpProfile::Aes128CmHmacSha1_80
                                                                 : engine::srtp::SrtpProfile::AeadAes128Gcm;
    } else if (*flag == Flag::Lean) {
      line.options.lean = true;
    } else if (*flag == Flag::Saturation) {
      line.saturation = true;
    } else if (*flag == Flag::NoMatrix) {
      line.matrix = false;
    }
  }
  return line;
}

}  // namespace vorn::bench
