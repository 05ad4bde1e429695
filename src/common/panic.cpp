#include "common/panic.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vorn::common {

void report_abnormal_end(const char* thread_name, const std::string& message) {
  std::string text = fmt::format("thread '{}' ended abnormally: {}\n",
                                 thread_name != nullptr ? thread_name : "<unnamed>", message);
  std::string_view rest = text;
  // Only a short write makes a second one; a failure is dropped, as the thread is ending anyway.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vorn::common
