#pragma once
// One Ogg Opus recording (RFC 3533 pages, RFC 7845 mapping): each Opus payload becomes one Ogg
// packet, byte for byte. Owned by one client record and used only on the SFU loop's thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "sfu/recording/io_error.h"
#include "sfu/recording/ogg_page_writer.h"

namespace vorn::sfu {

// Granule positions count samples at 48 kHz.
inline constexpr uint32_t GRANULE_RATE = 48000;
inline constexpr uint64_t GRANULE_OFFSET = 960;
inline constexpr uint16_t OPUS_PRE_SKIP = 3840;
inline constexpr uint32_t RECORDING_SERIAL = 0x766f726e;
inline constexpr std::string_view RECORDING_VENDOR = "vorn-webrtc-sfu";

class Recorder {
 public:
  // Creates the missing parent directories, creates or truncates the file and writes the two
  // header pages. On a failed header write the partly written file stays on disk.
  static std::expected<Recorder, IoError> create(std::string_view path);

  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&& other) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Finishes the recording, ignoring a failure, and closes the file.
  ~Recorder();

  // One Opus packet at media time `media_time_seconds`. The page being filled stays open; only
  // full pages reach the file. Does nothing after finish(). After a failure the caller must
  // not write again.
  std::expected<void, IoError> write_packet(std::span<const uint8_t> payload, double media_time_seconds);

  // Writes the end-of-stream page. Only the first call does anything.
  std::expected<void, IoError> finish();

  // Whether `path` names the file this recording holds open, so that a new recording of the
  // same file can finish this one before it truncates the file.
  bool is_same_file(std::string_view path) const { return writer_.is_same_file(path); }

  uint64_t last_granule() const { return last_granule_; }
  uint32_t serial() const { return serial_; }
  bool finished() const { return finished_; }

  // The granule position of a packet at `media_time` (seconds), given the media time of the
  // first packet and the last granule position handed out. Never below either GRANULE_OFFSET
  // or `last_granule`.
  static uint64_t granule_for(double start, double media_time, uint64_t last_granule);

 private:
  explicit Recorder(OggPageWriter writer) : writer_(std::move(writer)) {}

  std::optional<double> start_;
  OggPageWriter writer_;
  uint64_t last_granule_ = 0;
  uint32_t serial_ = RECORDING_SERIAL;
  bool finished_ = false;
};

}  // namespace vorn::sfu
