#pragma once
// H.264 over RTP (RFC 6184): the depacketizer that turns single NAL unit packets, STAP-A and
// FU-A into an Annex B frame, and the packetizer that splits an Annex B frame again in
// packetization mode 0 (single NAL units) or 1 (also STAP-A and FU-A).
#include <cstdint>
#include <vector>

#include "engine/codec/depacketizer.h"
#include "engine/codec/packetizer.h"
#include "engine/codec/payload_split.h"
#include "engine/core/bytes.h"

namespace vorn::engine::codec {

// NAL unit types the SFU looks at (H.264 Table 7-1, RFC 6184 §5.2).
inline constexpr uint8_t H264_NAL_IDR = 5;
inline constexpr uint8_t H264_NAL_SPS = 7;
inline constexpr uint8_t H264_NAL_PPS = 8;
inline constexpr uint8_t H264_NAL_STAP_A = 24;
inline constexpr uint8_t H264_NAL_FU_A = 28;

// Appends the NAL units of an Annex B byte stream (3- or 4-byte start codes, the zero bytes
// before a start code not included) to `units`. False when the data does not begin with a start
// code; empty NAL units are skipped.
bool split_annex_b(ByteView frame, std::vector<ByteView>& units);

// True when the Annex B frame holds an IDR slice (NAL unit type 5).
bool h264_frame_is_keyframe(ByteView frame);

class H264Depacketizer final : public Depacketizer {
 public:
  bool starts_frame(ByteView payload) const override;
  std::optional<Bytes> assemble(std::span<const ByteView> payloads) const override;
  bool is_keyframe(ByteView first_payload) const override;
};

class H264Packetizer final : public Packetizer {
 public:
  // Mode 0: single NAL unit packets only. Mode 1 (non-interleaved): small consecutive NAL units
  // share a STAP-A, NAL units over the budget go out as FU-A.
  explicit H264Packetizer(uint8_t packetization_mode) : mode_(packetization_mode) {}

  bool begin(ByteView frame, size_t max_payload) override;
  std::optional<size_t> next(std::span<uint8_t> out, bool& last) override;

 private:
  // How many NAL units from `first` on fit one STAP-A (0 or 1 means no aggregation).
  size_t aggregate_count(size_t first) const;

  uint8_t mode_;
  size_t max_payload_ = 0;
  std::vector<ByteView> units_;  // kept across frames so steady state does not allocate
  size_t unit_index_ = 0;        // the NAL unit the next payload starts with
  // FU-A of units_[unit_index_] in progress: the split of its bytes after the NAL header.
  EqualSplit fragments_;
  size_t fragment_index_ = 0;
  size_t fragment_offset_ = 0;
};

}  // namespace vorn::engine::codec
