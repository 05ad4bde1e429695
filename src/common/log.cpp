#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

// libstdc++ 12's <regex> trips a false -Wmaybe-uninitialized inside std::function when built
// with sanitizers (GCC bug 105616).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

namespace vorn::log {

struct Filter::Pattern {
  std::regex regex;
};

namespace {

struct Logger {
  Filter filter;
  bool colour = false;
};

// Set before other threads start. Replaced loggers are kept until the process ends, as another
// thread may still be reading one.
std::atomic<const Logger*> installed_logger{nullptr};
std::mutex installation_mutex;
std::vector<std::unique_ptr<Logger>>* all_loggers = nullptr;  // never freed: see above

void write_to_stderr(std::string_view text) {
  // One write per piece keeps the lines of different threads apart; only a short write (a
  // signal, a full pipe) makes us write the remainder. Failures are dropped: there is nowhere
  // left to report them.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `name` in any letter case; the table holds the lower-case names.
std::optional<LevelFilter> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, LevelFilter> NAMES[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [text, level] : NAMES) {
    if (equals_ignoring_case(name, text)) return level;
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

void add_directive(std::vector<Directive>& directives, Directive directive) {
  auto same = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives.end()) {
    *same = std::move(directive);
  } else {
    directives.push_back(std::move(directive));
  }
}

size_t target_length(const Directive& d) { return d.target ? d.target->size() : 0; }

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[1;31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
  }
  return "";
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Filter::Filter() : directives_{Directive{std::nullopt, LevelFilter::Error}} {}

bool Filter::enabled(Level level, std::string_view target) const {
  if (static_cast<int>(level) > static_cast<int>(max_level_)) return false;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!it->target || target.starts_with(*it->target)) {
      return static_cast<int>(level) <= static_cast<int>(it->level);
    }
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  if (!pattern_) return true;
  return std::regex_search(message.begin(), message.end(), pattern_->regex);
}

Filter parse_filter(std::string_view text, std::vector<std::string>& warnings) {
  Filter filter;
  std::vector<std::string_view> parts = split(text, '/');
  if (parts.size() > 2) {
    warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
    return filter;
  }

  std::vector<Directive> directives;
  for (std::string_view raw : split(parts[0], ',')) {
    std::string_view directive = trim(raw);
    if (directive.empty()) continue;
    std::vector<std::string_view> sides = split(directive, '=');
    if (sides.size() == 1) {
      if (auto level = parse_level(directive)) {
        add_directive(directives, Directive{std::nullopt, *level});
      } else {
        add_directive(directives, Directive{std::string(directive), LevelFilter::Trace});
      }
    } else if (sides.size() == 2) {
      std::string_view level_text = trim(sides[1]);
      if (level_text.empty()) {
        add_directive(directives, Directive{std::string(sides[0]), LevelFilter::Trace});
      } else if (auto level = parse_level(level_text)) {
        add_directive(directives, Directive{std::string(sides[0]), *level});
      } else {
        warnings.push_back(fmt::format("invalid logging spec '{}'", level_text));
      }
    } else {
      warnings.push_back(fmt::format("invalid logging spec '{}'", directive));
    }
  }

  if (parts.size() == 2) {
    try {
      filter.pattern_ = std::make_shared<const Filter::Pattern>(
          Filter::Pattern{std::regex(parts[1].begin(), parts[1].end())});
    } catch (const std::regex_error& e) {
      warnings.push_back(fmt::format("invalid regex filter - {}", e.what()));
    }
  }

  if (!directives.empty()) {
    std::stable_sort(
        directives.begin(), directives.end(),
        [](const Directive& a, const Directive& b) { return target_length(a) < target_length(b); });
    filter.directives_ = std::move(directives);
  }
  filter.max_level_ = LevelFilter::Off;
  for (const Directive& d : filter.directives_) {
    filter.max_level_ = std::max(filter.max_level_, d.level);
  }
  return filter;
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool colour) {
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);

  std::string line;
  line.reserve(48 + target.size() + message.size());
  line += fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string_view word = level_word(level);
  if (colour) {
    line += level_colour(level);
    line += word;
    line += "\x1b[0m";
  } else {
    line += word;
  }
  line.append(5 - word.size(), ' ');
  line += ' ';
  line += target;
  line += "] ";
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

bool use_colour(const ColourSettings& s) {
  if (s.style == "always") return true;
  if (s.style == "never") return false;
  if (s.no_color && !s.no_color->empty()) return false;
  if (s.clicolor_force && *s.clicolor_force != "0") return true;
  if (s.clicolor && *s.clicolor == "0") return false;
  if (!s.stderr_is_terminal) return false;
  // A terminal that declares itself dumb gets colour only when CLICOLOR asks for it.
  bool term_has_colour = s.term && *s.term != "dumb";
  return term_has_colour || s.clicolor.has_value();
}

void install(Filter filter, bool colour) {
  std::lock_guard lock(installation_mutex);
  if (all_loggers == nullptr) all_loggers = new std::vector<std::unique_ptr<Logger>>;
  all_loggers->push_back(std::make_unique<Logger>(Logger{std::move(filter), colour}));
  installed_logger.store(all_loggers->back().get(), std::memory_order_release);
}

void init_from_env() {
  if (installed_logger.load(std::memory_order_acquire) != nullptr) return;

  std::vector<std::string> warnings;
  Filter filter = parse_filter(env("VORN_SFU_LOG").value_or("info"), warnings);
  for (const std::string& warning : warnings) {
    write_to_stderr(fmt::format("warning: {}, ignoring it\n", warning));
  }

  ColourSettings colour{
      .style = env("VORN_SFU_LOG_STYLE"),
      .no_color = env("NO_COLOR"),
      .clicolor_force = env("CLICOLOR_FORCE"),
      .clicolor = env("CLICOLOR"),
      .term = env("TERM"),
      .stderr_is_terminal = ::isatty(STDERR_FILENO) == 1,
  };
  install(std::move(filter), use_colour(colour));
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.matches(message)) return;
  write_to_stderr(
      format_record(level, target, message, std::chrono::system_clock::now(), logger->colour));
}

}  // namespace vorn::log

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
