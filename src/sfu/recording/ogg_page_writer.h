#pragma once
// One logical Ogg bitstream (RFC 3533) written straight to an open file. libogg builds the
// pages; this class decides where they break and writes each one the moment it is complete,
// so nothing but the page being filled is ever held back.
#include <ogg/ogg.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "sfu/recording/io_error.h"

namespace vorn::sfu {

class OggPageWriter {
 public:
  OggPageWriter() = default;
  // Takes ownership of `fd`, a descriptor open for writing.
  OggPageWriter(int fd, uint32_t serial);
  OggPageWriter(OggPageWriter&& other) noexcept;
  OggPageWriter& operator=(OggPageWriter&& other) noexcept;
  ~OggPageWriter();

  bool is_open() const { return fd_ >= 0; }

  // A packet that ends its page: every pending packet and this one are written out at once.
  std::expected<void, IoError> write_flushed(std::span<const uint8_t> packet, uint64_t granule);
  // A packet that stays on the page being filled; pages whose segment table is full are
  // written out.
  std::expected<void, IoError> write(std::span<const uint8_t> packet, uint64_t granule);
  // The empty packet that ends the stream, on the last page together with what is pending.
  std::expected<void, IoError> write_end(uint64_t granule);

  // Whether `path` names the file this writer holds open.
  bool is_same_file(std::string_view path) const;

  // Closes the file; pending packets are dropped.
  void close();

 private:
  std::expected<void, IoError> packet_in(std::span<const uint8_t> packet, uint64_t granule, bool end);
  std::expected<void, IoError> write_page(const ogg_page& page);
  std::expected<void, IoError> write_complete_pages();

  int fd_ = -1;
  // Heap-held so that a move never copies libogg's state.
  std::unique_ptr<ogg_stream_state> stream_;
};

// Writes the whole buffer: a write interrupted by a signal is repeated, a partial write
// continues with the rest, and one that takes no byte fails with IoError::write_zero().
std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> bytes);

}  // namespace vorn::sfu
