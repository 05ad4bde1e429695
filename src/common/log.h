#pragma once
// The process-wide logger. Records go to standard error, one write per record, in the form
// "[2026-12-21T14:58:22Z INFO  vorn_webrtc_sfu::sfu] message".
// The level and target are checked before the message is formatted, so a dropped record costs
// one filter lookup.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view SFU = "vorn_webrtc_sfu::sfu";
inline constexpr std::string_view SERVER = "vorn_webrtc_sfu::server";
inline constexpr std::string_view CONTROL = "vorn_webrtc_sfu::control";

// Reads the filter from VORN_SFU_LOG and the colouring from VORN_SFU_LOG_STYLE and installs
// the logger; warnings about an unusable filter go to standard error at once. Call once, first,
// before any other thread starts; later calls change nothing. Until then nothing is logged.
void init_from_env();

// Whether a record of this level and target passes the directives (the message regex, if any,
// is checked in write()). Allocates nothing.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// One directive of the filter: no target means every target.
struct Directive {
  std::optional<std::string> target;
  LevelFilter level = LevelFilter::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // Lets the error level through for every target.
  Filter();

  // The directive with the longest target that is a prefix of `target` decides; a level-only
  // directive counts as the shortest. No matching directive: not enabled.
  bool enabled(Level level, std::string_view target) const;
  // True when no message pattern was given or the message contains a match of it.
  bool matches(std::string_view message) const;
  bool has_pattern() const { return pattern_ != nullptr; }

  // Ordered from the shortest target to the longest, later directives after earlier ones of the
  // same length.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  struct Pattern;
  friend Filter parse_filter(std::string_view text, std::vector<std::string>& warnings);

  std::vector<Directive> directives_;
  LevelFilter max_level_ = LevelFilter::Error;
  std::shared_ptr<const Pattern> pattern_;
};

// Parses a filter text: comma-separated directives ("level", "target", "target=level"),
// optionally followed by "/" and a regular expression. Every unusable part is skipped and
// described in `warnings` (without the "warning: ..., ignoring it" frame).
Filter parse_filter(std::string_view text, std::vector<std::string>& warnings);

// One log line, newline included; further lines of the message are indented by four spaces.
// With `colour`, only the level word carries ANSI colour codes.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool colour);

// What decides colouring: the style variable and the common terminal colour variables.
struct ColourSettings {
  std::optional<std::string> style;           // VORN_SFU_LOG_STYLE
  std::optional<std::string> no_color;        // NO_COLOR
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE
  std::optional<std::string> clicolor;        // CLICOLOR
  std::optional<std::string> term;            // TERM
  bool stderr_is_terminal = false;
};
bool use_colour(const ColourSettings& settings);

// Installs a logger with this filter and colouring, in place of any earlier one (which stays
// allocated, as other threads may still be reading it). For init_from_env and tests.
void install(Filter filter, bool colour);

}  // namespace vorn::log

#define VORN_LOG(level, target, ...)                                 \
  do {                                                               \
    if (::vorn::log::enabled(level, target))                         \
      ::vorn::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define VORN_ERROR(target, ...) VORN_LOG(::vorn::log::Level::Error, target, __VA_ARGS__)
#define VORN_WARN(target, ...) VORN_LOG(::vorn::log::Level::Warn, target, __VA_ARGS__)
#define VORN_INFO(target, ...) VORN_LOG(::vorn::log::Level::Info, target, __VA_ARGS__)
#define VORN_DEBUG(target, ...) VORN_LOG(::vorn::log::Level::Debug, target, __VA_ARGS__)
#define VORN_TRACE(target, ...) VORN_LOG(::vorn::log::Level::Trace, target, __VA_ARGS__)
