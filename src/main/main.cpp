#include <csignal>
#include <exception>
#include <span>
#include <variant>

#include "common/log.h"
#include "common/panic.h"
#include "main/cli.h"

int main(int argc, char** argv) {
  // A write to a control connection whose peer has gone must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    vorn::log::init_from_env();
    auto command_line = vorn::cli::process_command_line(
        std::span<const char* const>(argv, static_cast<size_t>(argc)));
    if (const auto* exit = std::get_if<vorn::cli::Exit>(&command_line)) return exit->status;
    return 0;
  } catch (const vorn::common::AbnormalEnd& e) {
    vorn::common::report_abnormal_end("main", e.what());
  } catch (const std::exception& e) {
    vorn::common::report_abnormal_end("main", e.what());
  }
  return vorn::common::ABNORMAL_EXIT_STATUS;
}
