#include "sfu/recording/ogg_page_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vorn::sfu {

namespace {

// libogg cuts a page early once it holds more than this many bytes; above the largest possible
// page body (255 lacing values of 255) the only break left is a full segment table.
constexpr int NEVER_FILL = 1 << 20;

}  // namespace

std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

OggPageWriter::OggPageWriter(int fd, uint32_t serial) : fd_(fd), stream_(std::make_unique<ogg_stream_state>()) {
  ogg_stream_init(stream_.get(), static_cast<int>(serial));
}

OggPageWriter::OggPageWriter(OggPageWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stream_(std::move(other.stream_)) {}

OggPageWriter& OggPageWriter::operator=(OggPageWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

OggPageWriter::~OggPageWriter() { close(); }

void OggPageWriter::close() {
  if (stream_) {
    ogg_stream_clear(stream_.get());
    stream_.reset();
  }
  if (fd_ >= 0) {
    // A close interrupted by a signal has still released the descriptor on Linux.
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, IoError> OggPageWriter::packet_in(std::span<const uint8_t> packet, uint64_t granule,
                                                      bool end) {
  ogg_packet op{};
  // libogg copies the bytes and never writes through this pointer.
  op.packet = const_cast<unsigned char*>(packet.data());
  op.bytes = static_cast<long>(packet.size());
  op.e_o_s = end ? 1 : 0;
  op.granulepos = static_cast<ogg_int64_t>(granule);
  // Only allocation failure makes libogg refuse a packet; its state is then cleared for good.
  if (ogg_stream_packetin(stream_.get(), &op) != 0) return std::unexpected(IoError::from_errno(ENOMEM));
  return {};
}

std::expected<void, IoError> OggPageWriter::write_page(const ogg_page& page) {
  if (auto r = write_all(fd_, {page.header, static_cast<size_t>(page.header_len)}); !r) return r;
  return write_all(fd_, {page.body, static_cast<size_t>(page.body_len)});
}

std::expected<void, IoError> OggPageWriter::write_flushed(std::span<const uint8_t> packet, uint64_t granule) {
  if (auto r = packet_in(packet, granule, false); !r) return r;
  ogg_page page;
  while (ogg_stream_flush_fill(stream_.get(), &page, NEVER_FILL) != 0) {
    if (auto r = write_page(page); !r) return r;
  }
  return {};
}

std::expected<void, IoError> OggPageWriter::write(std::span<const uint8_t> packet, uint64_t granule) {
  if (auto r = packet_in(packet, granule, false); !r) return r;
  return write_complete_pages();
}

std::expected<void, IoError> OggPageWriter::write_end(uint64_t granule) {
  if (auto r = packet_in({}, granule, true); !r) return r;
  // Once the end-of-stream packet is in, libogg's page-out also emits the unfilled last page.
  return write_complete_pages();
}

std::expected<void, IoError> OggPageWriter::write_complete_pages() {
  ogg_page page;
  while (ogg_stream_pageout_fill(stream_.get(), &page, NEVER_FILL) != 0) {
    if (auto r = write_page(page); !r) return r;
  }
  return {};
}

bool OggPageWriter::is_same_file(std::string_view path) const {
  if (fd_ < 0 || path.find('\0') != std::string_view::npos) return false;
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd_, &open_file) != 0 || ::stat(std::string(path).c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace vorn::sfu
