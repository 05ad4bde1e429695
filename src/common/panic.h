#pragma once
// Abnormal ends. `abnormal_end` unwinds the calling thread, so everything it holds is released
// on the way (descriptors closed, channel ends dropped, recordings finished). The thread's entry
// wrapper then writes the diagnostic on standard error: on the main thread the process exits
// with status 101, on any other thread only that thread ends.
#include <stdexcept>
#include <string>

namespace vorn::common {

constexpr int ABNORMAL_EXIT_STATUS = 101;

class AbnormalEnd : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void abnormal_end(const std::string& message) { throw AbnormalEnd(message); }

// Writes "thread '<name>' ended abnormally: <message>" to standard error in one write.
void report_abnormal_end(const char* thread_name, const std::string& message);

}  // namespace vorn::common
