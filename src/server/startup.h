#pragma once
// The start-up sequence after the command line: sockets, advertised address, channels, control
// threads, the ready line, then the SFU loop on the calling (main) thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/startup_error.h"
#include "engine/core/address.h"

namespace vorn::server {

struct Settings {
  std::string socket_path;
  engine::IpAddr udp_ip;
  uint16_t udp_port = 0;
  std::optional<engine::IpAddr> public_ip;
};

// Runs until the SFU loop returns (success) or a start-up step fails. Abnormal ends
// (common::AbnormalEnd) propagate to the caller.
std::expected<void, common::StartupError> run(const Settings& settings);

// The address peers are told to send media to: the public ip, else a specified bind ip, else
// the default-route interface address, else 127.0.0.1; with the media socket's port.
engine::SocketAddr advertised_address(const Settings& settings, uint16_t media_port);

}  // namespace vorn::server
