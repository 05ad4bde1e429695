#include "sfu/recording/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorn::sfu {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The directory part of `path`: "" for a bare name, "/" for a name in the root, nothing for
// the root itself.
std::optional<std::string_view> parent_of(std::string_view path) {
  path = strip_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  std::string_view parent = strip_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? std::string_view{"/"} : parent;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory and every missing ancestor, outermost first. A directory that exists, or that
// another process creates meanwhile, is accepted; anything else in the way is an error.
std::expected<void, IoError> create_dir_all(std::string_view dir) {
  if (dir.empty()) return {};
  if (has_nul(dir)) return std::unexpected(IoError::nul_in_path());
  const std::string text(dir);
  if (::mkdir(text.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_directory(text)) return {};
    return std::unexpected(IoError::from_errno(error));
  }
  auto parent = parent_of(dir);
  if (!parent) return std::unexpected(IoError::from_errno(error));
  if (auto made = create_dir_all(*parent); !made) return made;
  if (::mkdir(text.c_str(), 0777) == 0) return {};
  error = errno;
  if (is_directory(text)) return {};
  return std::unexpected(IoError::from_errno(error));
}

std::expected<int, IoError> create_file(std::string_view path) {
  if (has_nul(path)) return std::unexpected(IoError::nul_in_path());
  const std::string text(path);
  for (;;) {
    int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

void append_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  append_le16(out, static_cast<uint16_t>(v));
  append_le16(out, static_cast<uint16_t>(v >> 16));
}
void append_text(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// RFC 7845 section 5.1, mono, mapping family 0.
std::vector<uint8_t> identification_header() {
  std::vector<uint8_t> out;
  append_text(out, "OpusHead");
  out.push_back(1);  // version
  out.push_back(1);  // channels
  append_le16(out, OPUS_PRE_SKIP);
  append_le32(out, GRANULE_RATE);
  append_le16(out, 0);  // output gain
  out.push_back(0);     // mapping family
  return out;
}

// RFC 7845 section 5.2, without user comments.
std::vector<uint8_t> comment_header() {
  std::vector<uint8_t> out;
  append_text(out, "OpusTags");
  append_le32(out, static_cast<uint32_t>(RECORDING_VENDOR.size()));
  append_text(out, RECORDING_VENDOR);
  append_le32(out, 0);
  return out;
}

}  // namespace

std::expected<Recorder, IoError> Recorder::create(std::string_view path) {
  if (auto parent = parent_of(path); parent) {
    if (auto made = create_dir_all(*parent); !made) return std::unexpected(made.error());
  }
  auto fd = create_file(path);
  if (!fd) return std::unexpected(fd.error());
  OggPageWriter writer(*fd, RECORDING_SERIAL);
  if (auto r = writer.write_flushed(identification_header(), 0); !r) return std::unexpected(r.error());
  if (auto r = writer.write_flushed(comment_header(), 0); !r) return std::unexpected(r.error());
  return Recorder(std::move(writer));
}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    (void)finish();
    start_ = other.start_;
    writer_ = std::move(other.writer_);
    last_granule_ = other.last_granule_;
    serial_ = other.serial_;
    finished_ = other.finished_;
  }
  return *this;
}

Recorder::~Recorder() {
  (void)finish();
  writer_.close();
}

uint64_t Recorder::granule_for(double start, double media_time, uint64_t last_granule) {
  double elapsed = media_time - start;
  if (!(elapsed >= 0.0)) elapsed = 0.0;  // also NaN
  const double samples = std::round(elapsed * GRANULE_RATE);
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  // 2^64: the first double that no longer converts.
  const uint64_t count = samples >= 18446744073709551616.0 ? MAX : static_cast<uint64_t>(samples);
  const uint64_t candidate = count > MAX - GRANULE_OFFSET ? MAX : count + GRANULE_OFFSET;
  return std::max(last_granule, candidate);
}

std::expected<void, IoError> Recorder::write_packet(std::span<const uint8_t> payload, double media_time_seconds) {
  if (finished_ || !writer_.is_open()) return {};
  if (!start_) start_ = media_time_seconds;
  last_granule_ = granule_for(*start_, media_time_seconds, last_granule_);
  return writer_.write(payload, last_granule_);
}

std::expected<void, IoError> Recorder::finish() {
  if (finished_ || !writer_.is_open()) return {};
  finished_ = true;
  return writer_.write_end(last_granule_);
}

}  // namespace vorn::sfu
