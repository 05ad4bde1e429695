#include "common/startup_error.h"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace vorn::common {

StartupError StartupError::os_error(std::string message, int error_number) {
  return context(std::move(message), os_error_text(error_number));
}

StartupError StartupError::os_error(int error_number) { return plain(os_error_text(error_number)); }

std::string StartupError::render() const {
  std::string text = "Error: " + message_;
  if (cause_) {
    text += "\n\nCaused by:\n    ";
    for (char c : *cause_) {
      text += c;
      if (c == '\n') text += "    ";
    }
  }
  text += '\n';
  return text;
}

void report_startup_error(const StartupError& error) {
  write_in_one_piece(STDERR_FILENO, error.render());
}

bool write_in_one_piece(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vorn::common
