#pragma once
// The process-wide logger. Records go to standard error, one write per record, in the form
// "[2026-12-21T14:58:22Z INFO  vorn_webrtc_sfu::sfu] message".
// The level and target are checked before the message is formatted, so a dropped record costs
// one filter lookup.
#include <fmt/format.h>

#include <string_view>

namespace vorn::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view SFU = "vorn_webrtc_sfu::sfu";
inline constexpr std::string_view SERVER = "vorn_webrtc_sfu::server";
inline constexpr std::string_view CONTROL = "vorn_webrtc_sfu::control";

// Reads the filter from VORN_SFU_LOG and the colouring from VORN_SFU_LOG_STYLE and installs
// the logger; warnings about an unusable filter go to standard error at once. Call once, first.
void init_from_env();

// Whether a record of this level and target passes the directives (the message regex, if any,
// is checked in write()).
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace vorn::log

#define VORN_LOG(level, target, ...)                                              \
  do {                                                                            \
    if (::vorn::log::enabled(level, target))                                      \
      ::vorn::log::write(level, target, ::fmt::format(__VA_ARGS__));              \
  } while (0)
#define VORN_ERROR(target, ...) VORN_LOG(::vorn::log::Level::Error, target, __VA_ARGS__)
#define VORN_WARN(target, ...) VORN_LOG(::vorn::log::Level::Warn, target, __VA_ARGS__)
#define VORN_INFO(target, ...) VORN_LOG(::vorn::log::Level::Info, target, __VA_ARGS__)
#define VORN_DEBUG(target, ...) VORN_LOG(::vorn::log::Level::Debug, target, __VA_ARGS__)
#define VORN_TRACE(target, ...) VORN_LOG(::vorn::log::Level::Trace, target, __VA_ARGS__)
