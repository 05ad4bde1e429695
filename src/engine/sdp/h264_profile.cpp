#include "engine/sdp/h264_profile.h"

#include <array>

namespace vorn::engine::sdp {

namespace {

// A profile-iop pattern from RFC 6184's table: 'x' bits are free.
struct ProfilePattern {
  uint8_t profile_idc;
  uint8_t mask;  // bits that must match
  uint8_t value;
  H264Profile profile;
};

constexpr ProfilePattern pattern(uint8_t profile_idc, const char (&bits)[9], H264Profile profile) {
  uint8_t mask = 0, value = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
    if (bits[i] == 'x') continue;
    mask |= bit;
    if (bits[i] == '1') value |= bit;
  }
  return {profile_idc, mask, value, profile};
}

// RFC 6184 §8.1, Table 5, plus Constrained High (H.264 A.2.11: High with constraint_set4 and
// constraint_set5), which browsers offer as 640c1f.
constexpr std::array PATTERNS = {
    pattern(0x42, "x1xx0000", H264Profile::ConstrainedBaseline),
    pattern(0x4D, "1xxx0000", H264Profile::ConstrainedBaseline),
    pattern(0x58, "11xx0000", H264Profile::ConstrainedBaseline),
    pattern(0x42, "x0xx0000", H264Profile::Baseline),
    pattern(0x58, "10xx0000", H264Profile::Baseline),
    pattern(0x4D, "0x0x0000", H264Profile::Main),
    pattern(0x58, "00xx0000", H264Profile::Extended),
    pattern(0x64, "00000000", H264Profile::High),
    pattern(0x64, "00001100", H264Profile::ConstrainedHigh),
    pattern(0x6E, "00000000", H264Profile::High10),
    pattern(0x7A, "00000000", H264Profile::High422),
    pattern(0xF4, "00000000", H264Profile::High444),
    pattern(0x6E, "00010000", H264Profile::High10Intra),
    pattern(0x7A, "00010000", H264Profile::High422Intra),
    pattern(0xF4, "00010000", H264Profile::High444Intra),
    pattern(0x2C, "00010000", H264Profile::Cavlc444Intra),
};

constexpr uint8_t CONSTRAINT_SET3 = 0x10;

std::optional<H264Level> level_from_idc(uint8_t level_idc) {
  switch (level_idc) {
    case 9: return H264Level::L1b;
    case 10:
    case 11:
    case 12:
    case 13:
    case 20:
    case 21:
    case 22:
    case 30:
    case 31:
    case 32:
    case 40:
    case 41:
    case 42:
    case 50:
    case 51:
    case 52:
    case 60:
    case 61:
    case 62: return static_cast<H264Level>(level_idc);
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<H264ProfileLevel> parse_h264_profile_level_id(uint32_t profile_level_id) {
  if (profile_level_id > 0xFFFFFF) return std::nullopt;
  const auto profile_idc = static_cast<uint8_t>(profile_level_id >> 16);
  const auto profile_iop = static_cast<uint8_t>(profile_level_id >> 8);
  const auto level_idc = static_cast<uint8_t>(profile_level_id);

  std::optional<H264Profile> profile;
  for (const auto& row : PATTERNS) {
    if (row.profile_idc == profile_idc && (profile_iop & row.mask) == row.value) {
      profile = row.profile;
      break;
    }
  }
  if (!profile) return std::nullopt;

  auto level = level_from_idc(level_idc);
  if (!level) return std::nullopt;
  // H.264 A.3.1: level_idc 11 with constraint_set3_flag means level 1b in these profiles.
  const bool baseline_family = *profile == H264Profile::ConstrainedBaseline || *profile == H264Profile::Baseline ||
                               *profile == H264Profile::Main || *profile == H264Profile::Extended;
  if (level_idc == 11 && baseline_family && (profile_iop & CONSTRAINT_SET3)) level = H264Level::L1b;
  return H264ProfileLevel{*profile, *level};
}

}  // namespace vorn::engine::sdp
