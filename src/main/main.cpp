#include <csignal>
#include <exception>
#include <span>
#include <variant>

#include "common/log.h"
#include "common/panic.h"
#include "common/startup_error.h"
#include "main/cli.h"
#include "server/startup.h"

int main(int argc, char** argv) {
  // A write to a control connection whose peer has gone must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    vorn::log::init_from_env();
    auto command_line = vorn::cli::process_command_line(
        std::span<const char* const>(argv, static_cast<size_t>(argc)));
    if (const auto* exit = std::get_if<vorn::cli::Exit>(&command_line)) return exit->status;
    const auto& o = std::get<vorn::cli::Options>(command_line);
    if (auto served = vorn::server::run({o.socket_path, o.udp_ip, o.udp_port, o.public_ip}); !served) {
      vorn::common::report_startup_error(served.error());
      return vorn::common::STARTUP_ERROR_EXIT_STATUS;
    }
    return 0;
  } catch (const vorn::common::AbnormalEnd& e) {
    vorn::common::report_abnormal_end("main", e.what());
  } catch (const std::exception& e) {
    vorn::common::report_abnormal_end("main", e.what());
  }
  return vorn::common::ABNORMAL_EXIT_STATUS;
}
