#pragma once
// The H.264 profile and level that an SDP profile-level-id denotes (RFC 6184 §8.1): three
// bytes profile_idc, profile-iop (the constraint_set flags) and level_idc.
#include <cstdint>
#include <optional>

namespace vorn::engine::sdp {

enum class H264Profile : uint8_t {
  ConstrainedBaseline,
  Baseline,
  Main,
  Extended,
  High,
  ConstrainedHigh,
  High10,
  High422,
  High444,
  High10Intra,
  High422Intra,
  High444Intra,
  Cavlc444Intra,
};

// Level numbers times ten (level 3.1 is 31); level 1b, which H.264 codes either as level_idc 9
// or as level_idc 11 with constraint_set3_flag in the Baseline, Constrained Baseline, Main and
// Extended profiles, gets its own value.
enum class H264Level : uint8_t {
  L1b = 0,
  L1 = 10,
  L1_1 = 11,
  L1_2 = 12,
  L1_3 = 13,
  L2 = 20,
  L2_1 = 21,
  L2_2 = 22,
  L3 = 30,
  L3_1 = 31,
  L3_2 = 32,
  L4 = 40,
  L4_1 = 41,
  L4_2 = 42,
  L5 = 50,
  L5_1 = 51,
  L5_2 = 52,
  L6 = 60,
  L6_1 = 61,
  L6_2 = 62,
};

struct H264ProfileLevel {
  H264Profile profile;
  H264Level level;
  friend bool operator==(const H264ProfileLevel&, const H264ProfileLevel&) = default;
};

// `profile_level_id` is the 24-bit value of the fmtp parameter. None when the profile_idc and
// profile-iop combination is in no row of RFC 6184's table (or Constrained High), or the level
// is unknown.
std::optional<H264ProfileLevel> parse_h264_profile_level_id(uint32_t profile_level_id);

// RFC 6184 §8.1: a missing profile-level-id means Baseline profile, level 3.1 ("42001f").
inline constexpr uint32_t H264_DEFAULT_PROFILE_LEVEL_ID = 0x42001f;

}  // namespace vorn::engine::sdp
