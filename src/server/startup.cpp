#include "server/startup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/channel.h"
#include "common/log.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "common/panic.h"
#include "common/thread.h"
#include "control/server.h"
#include "sfu/sfu_loop.h"
#include "sfu/udp_socket.h"

namespace vorn::server {

namespace {

using common::StartupError;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// False when the path does not fit a Unix socket address (108 bytes with the NUL).
bool fill_unix_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool someone_listens(const std::string& path) {
  sockaddr_un addr;
  if (!fill_unix_address(path, addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return false;
  return ::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::expected<void, StartupError> clear_stale_socket(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (someone_listens(path))
    return std::unexpected(StartupError::plain(fmt::format("another sidecar is already listening on {}", path)));
  // Only a socket left behind is ours to remove: a regular file or a directory at that path is
  // left alone, and binding the control socket then fails with "Address already in use".
  if (!S_ISSOCK(st.st_mode)) return {};
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(StartupError::context("removing stale control socket", common::os_error_text(errno)));
  return {};
}

// The path without its last component; trailing slashes do not make an empty last component,
// so "run/" has no directory part.
std::filesystem::path directory_part(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::filesystem::path(trimmed).parent_path();
}

std::expected<void, StartupError> create_socket_directory(const std::string& path) {
  if (path.empty() || path == "/") return {};
  const std::filesystem::path parent = directory_part(path);
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // mode 0777 less the umask
  if (ec) return std::unexpected(StartupError::os_error("creating control socket directory", ec.value()));
  return {};
}

std::optional<engine::IpAddr> default_route_address() {
  // A UDP connect sends nothing: the system only picks the route and the source address.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &probe.sin_addr);
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  std::array<uint8_t, 4> octets;
  std::memcpy(octets.data(), &local.sin_addr, 4);
  return engine::IpAddr::v4(octets);
}

std::expected<Fd, StartupError> bind_control_socket(const std::string& path) {
  sockaddr_un addr;
  if (!fill_unix_address(path, addr))
    return std::unexpected(StartupError::context("binding control socket", "path must be shorter than SUN_LEN"));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return std::unexpected(StartupError::context("binding control socket", common::os_error_text(errno)));
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.fd, INT_MAX) != 0)  // the kernel caps the backlog at its own maximum
    return std::unexpected(StartupError::context("binding control socket", common::os_error_text(errno)));
  return fd;
}

}  // namespace

engine::SocketAddr advertised_address(const Settings& settings, uint16_t media_port) {
  if (settings.public_ip) return {*settings.public_ip, media_port};
  if (!settings.udp_ip.is_unspecified()) return {settings.udp_ip, media_port};
  return {default_route_address().value_or(engine::IpAddr::v4(127, 0, 0, 1)), media_port};
}

std::expected<void, StartupError> run(const Settings& settings) {
  if (auto cleared = clear_stale_socket(settings.socket_path); !cleared) return std::unexpected(cleared.error());
  if (auto created = create_socket_directory(settings.socket_path); !created) return std::unexpected(created.error());

  auto socket = sfu::UdpSocket::bind({settings.udp_ip, settings.udp_port});
  if (!socket) return std::unexpected(StartupError::context("binding UDP", common::os_error_text(socket.error())));
  auto local = socket->local_addr();
  if (!local) return std::unexpected(StartupError::plain(common::os_error_text(local.error())));
  const engine::SocketAddr advertised = advertised_address(settings, local->port);

  auto [command_sender, command_receiver] = common::channel<common::ControlMessage>();
  auto [notice_sender, notice_receiver] = common::channel<common::Notice>();
  auto subscribers = std::make_shared<control::Subscribers>();

  auto listener = bind_control_socket(settings.socket_path);
  if (!listener) return std::unexpected(listener.error());

  auto accept_thread = common::spawn_thread(
      [fd = listener->release(), commands = std::move(command_sender), subs = subscribers]() mutable {
        control::accept_loop(fd, std::move(commands), std::move(subs));
      });
  if (!accept_thread) common::abnormal_end("failed to spawn thread: " + common::os_error_text(accept_thread.error()));
  accept_thread->detach();
  auto broadcaster = common::spawn_thread(
      [notices = std::move(notice_receiver), subs = std::move(subscribers)]() mutable {
        control::notice_broadcaster(std::move(notices), std::move(subs));
      });
  if (!broadcaster) common::abnormal_end("failed to spawn thread: " + common::os_error_text(broadcaster.error()));
  broadcaster->detach();

  VORN_INFO(log::SERVER, "vorn-webrtc-sfu ready \u2014 control {} \u00b7 media udp {} (advertising {})",
            settings.socket_path, local->to_string(), advertised.to_string());

  sfu::SfuState state;
  state.socket = std::move(*socket);
  state.commands = std::move(command_receiver);
  state.notices = std::move(notice_sender);
  state.advertised_addr = advertised;
  sfu::run_sfu_loop(std::move(state));

  ::unlink(settings.socket_path.c_str());
  // A caller that sent shutdown must get its ok: give the connection writers a moment to write
  // what is queued. Nothing else is waited for.
  control::wait_for_outbound_drained(std::chrono::seconds(1));
  return {};
}

}  // namespace vorn::server
