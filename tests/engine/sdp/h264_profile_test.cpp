#include "engine/sdp/h264_profile.h"

#include <gtest/gtest.h>

namespace vorn::engine::sdp {
namespace {

struct ProfileCase {
  uint32_t profile_level_id;
  std::optional<H264ProfileLevel> expected;
};

TEST(H264ProfileLevelId, Rfc6184Table) {
  using P = H264Profile;
  using L = H264Level;
  const ProfileCase cases[] = {
      {0x42001f, H264ProfileLevel{P::Baseline, L::L3_1}},
      {0x42e01f, H264ProfileLevel{P::ConstrainedBaseline, L::L3_1}},
      {0x42c01f, H264ProfileLevel{P::ConstrainedBaseline, L::L3_1}},
      {0x4d801f, H264ProfileLevel{P::ConstrainedBaseline, L::L3_1}},
      {0x4d401f, H264ProfileLevel{P::Main, L::L3_1}},
      {0x4d001f, H264ProfileLevel{P::Main, L::L3_1}},
      {0x4d0032, H264ProfileLevel{P::Main, L::L5}},
      {0x58c01f, H264ProfileLevel{P::ConstrainedBaseline, L::L3_1}},
      {0x58801f, H264ProfileLevel{P::Baseline, L::L3_1}},
      {0x58001f, H264ProfileLevel{P::Extended, L::L3_1}},
      {0x64001f, H264ProfileLevel{P::High, L::L3_1}},
      {0x640c1f, H264ProfileLevel{P::ConstrainedHigh, L::L3_1}},
      {0x640034, H264ProfileLevel{P::High, L::L5_2}},
      {0x6e001f, H264ProfileLevel{P::High10, L::L3_1}},
      {0x7a101f, H264ProfileLevel{P::High422Intra, L::L3_1}},
      {0xf4001f, H264ProfileLevel{P::High444, L::L3_1}},
      {0x2c101f, H264ProfileLevel{P::Cavlc444Intra, L::L3_1}},
      // Level 1b: level_idc 11 with constraint_set3 in the Baseline family, or level_idc 9.
      {0x42f00b, H264ProfileLevel{P::ConstrainedBaseline, L::L1b}},
      {0x42100b, H264ProfileLevel{P::Baseline, L::L1b}},
      {0x42000b, H264ProfileLevel{P::Baseline, L::L1_1}},
      {0x640009, H264ProfileLevel{P::High, L::L1b}},
      {0x42e00a, H264ProfileLevel{P::ConstrainedBaseline, L::L1}},
      // Nothing in the table, or no such level.
      {0x000000, std::nullopt},
      {0x99001f, std::nullopt},
      {0x42011f, std::nullopt},
      {0x640d1f, std::nullopt},
      {0x42e000, std::nullopt},
      {0x42e0ff, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(parse_h264_profile_level_id(test.profile_level_id), test.expected) << std::hex << test.profile_level_id;
  }
}

}  // namespace
}  // namespace vorn::engine::sdp
