#pragma once
// Start-up errors: what ends the process with exit status 1 before it serves. Each is a plain
// message or a message over exactly one cause; the message names the step or option that failed
// ("binding UDP", "--udp-port"), the cause is the underlying error's own text.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::common {

constexpr int STARTUP_ERROR_EXIT_STATUS = 1;

class StartupError {
 public:
  static StartupError plain(std::string message) { return StartupError(std::move(message), {}); }
  static StartupError context(std::string message, std::string cause) {
    return StartupError(std::move(message), std::move(cause));
  }
  // `message` over the display form of an operating-system error number.
  static StartupError os_error(std::string message, int error_number);
  // The display form of an operating-system error number alone.
  static StartupError os_error(int error_number);

  const std::string& message() const { return message_; }
  const std::optional<std::string>& cause() const { return cause_; }

  // What standard error shows: "Error: <message>", then, with a cause, an empty line,
  // "Caused by:" and the cause with every line indented by four spaces; then a newline.
  std::string render() const;

  friend bool operator==(const StartupError&, const StartupError&) = default;

 private:
  StartupError(std::string message, std::optional<std::string> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message_;
  std::optional<std::string> cause_;
};

// Writes the rendering to standard error in one piece; a failed write is ignored.
void report_startup_error(const StartupError& error);

// Writes all of `text` to `fd` with one write call (a short write makes another for the rest,
// EINTR is retried). False when the text could not be written entirely.
bool write_in_one_piece(int fd, std::string_view text);

}  // namespace vorn::common
