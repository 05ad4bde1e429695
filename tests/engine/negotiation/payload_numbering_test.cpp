/*
 * Checks how codec table entries get their payload type numbers from remote descriptions, and how
 * a section's formats are then matched against the table. lock_payload_numbers changes a
 * Negotiation in place, and the tests compare its whole table afterwards, since an entry may move
 * merely because another one took its number. Calls on the same Negotiation build on each other:
 * numbers fixed by the first stay through the second. matching_payloads reads the table that
 * results.
 */
#include "engine/negotiation/payload_numbering.h"

#include <gtest/gtest.h>

#include "engine/negotiation/negotiation_fixture.h"

namespace vorn::engine::negotiation {
namespace {

using namespace testing;

// What one table entry should look like. `rtx` is empty for an entry without retransmission, and
// `locked` tells a number fixed by the remote side from one the engine may still move.
struct Numbers {
  uint8_t pt;
  std::optional<uint8_t> rtx;
  bool locked;
};

// Keeps the table's order, so with the fixture's table index 0 is Opus, 1 is VP8 and 2 is VP9.
std::vector<Numbers> numbers_of(const Negotiation& neg) {
  std::vector<Numbers> out;
  for (const auto& entry : neg.codecs) out.push_back({entry.payload_type, entry.rtx_payload_type, entry.locked});
  return out;
}

void expect_numbers(const Negotiation& neg, const std::vector<Numbers>& expected, const std::string& name) {
  const auto got = numbers_of(neg);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
  // statement or case.
  ASSERT_EQ(got.size(), expected.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pt, expected[i].pt) << name << ", entry " << i;
    EXPECT_EQ(got[i].rtx, expected[i].rtx) << name << ", entry " << i;
    EXPECT_EQ(got[i].locked, expected[i].locked) << name << ", entry " << i;
  }
}

// A video section that lists `numbers` for a codec missing from the table, so that they are
// taken without matching any entry.
std::string av1_section(const std::string& mid, int first, int last) {
  // Both ends are included: 96 to 127 gives 32 formats. Each one brings its own leading space, so
  // the list can follow SAVPF directly.
  std::string formats, maps;
  for (int n = first; n <= last; ++n) {
    formats += " " + std::to_string(n);
    maps += "a=rtpmap:" + std::to_string(n) + " AV1/90000\r\n";
  }
  return "m=video 9 UDP/TLS/RTP/SAVPF" + formats + "\r\na=mid:" + mid + "\r\na=sendrecv\r\na=rtcp-mux\r\n" + maps;
}

// `accepted` runs parallel to `sections`, one flag for each m-line.
struct LockCase {
  std::string name;
  std::vector<std::string> sections;
  std::vector<bool> accepted;
  std::vector<Numbers> expected;  // Opus, VP8, VP9
};

TEST(LockPayloadNumbers, RemoteNumbersAreTakenAndOwnNumbersMoveOffThem) {
  // Free numbers are handed out in table order, each entry followed by its RTX. With 96 to 127
  // taken, Opus gets 80, VP8 81 and 82, VP9 83 and 84. The two need not be neighbours: with 80 to
  // 127 taken, VP8 gets 78 and its RTX 35. Entries that only moved aside stay unlocked. The G722
  // section appears twice with a different flag, to show that the flag alone decides whether Opus
  // goes to 109.
  const LockCase cases[] = {
      {"VP8 at VP9's numbers: VP9 moves to the first free ones",
       {vp8_section("1", 98, 99)},
       {true},
       {{111, std::nullopt, false}, {98, 99, true}, {96, 97, false}}},
      {"a rejected section neither fixes nor takes numbers",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 109 111\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
        "a=rtpmap:109 opus/48000/2\r\na=rtpmap:111 G722/8000\r\n"},
       {false},
       {{111, std::nullopt, false}, {96, 97, false}, {98, 99, false}}},
      {"the same section accepted",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 109 111\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
        "a=rtpmap:109 opus/48000/2\r\na=rtpmap:111 G722/8000\r\n"},
       {true},
       {{109, std::nullopt, true}, {96, 97, false}, {98, 99, false}}},
      {"an audio entry never takes a number of a video section",
       {"m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:1\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:100 opus/48000/2\r\n"},
       {true},
       {{111, std::nullopt, false}, {96, 97, false}, {98, 99, false}}},
      {"the dynamic range taken: 80 to 95 next",
       {av1_section("1", 96, 127)},
       {true},
       {{80, std::nullopt, false}, {81, 82, false}, {83, 84, false}}},
      {"80 to 127 taken: 77 and 78, then from 35",
       {av1_section("1", 80, 127)},
       {true},
       {{77, std::nullopt, false}, {78, 35, false}, {36, 37, false}}},
      {"every number taken: the entries keep theirs",
       {av1_section("1", 0, 127)},
       {true},
       {{111, std::nullopt, false}, {96, 97, false}, {98, 99, false}}},
  };
  for (const auto& test : cases) {
    // The call below writes to the table, so each case needs a new one.
    Negotiation neg = fresh_negotiation();
    lock_payload_numbers(neg, remote(test.sections), test.accepted);
    expect_numbers(neg, test.expected, test.name);
  }
}

TEST(LockPayloadNumbers, LockedNumbersStayInLaterExchanges) {
  Negotiation neg = fresh_negotiation();
  lock_payload_numbers(neg, remote({vp8_section("1", 100, 101)}), {true});
  expect_numbers(neg, {{111, std::nullopt, false}, {100, 101, true}, {98, 99, false}}, "first");
  // rtx_fixed has the same indexes as the codec table. It is kept apart from `locked` because a
  // payload type can be fixed while its RTX number is not.
  EXPECT_TRUE(neg.rtx_fixed[1]);

  // A later description numbers VP8 differently and puts VP9 on VP8's first numbers: VP8 keeps
  // the numbers it was given first, VP9 takes the new ones.
  std::string vp9 =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 120 121\r\na=mid:2\r\na=sendrecv\r\na=rtcp-mux\r\n"
      "a=rtpmap:96 VP9/90000\r\na=fmtp:96 profile-id=0\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=rtpmap:120 VP8/90000\r\na=rtpmap:121 rtx/90000\r\na=fmtp:121 apt=120\r\n";
  lock_payload_numbers(neg, remote({vp9}), {true});
  // VP9 can move from 98 and 99 to 96 and 97 because VP8 gave those up in the first exchange. The
  // 120 and 121 offered for VP8 are ignored, as its entry is already locked.
  expect_numbers(neg, {{111, std::nullopt, false}, {100, 101, true}, {96, 97, true}}, "later");
  EXPECT_TRUE(neg.rtx_fixed[2]);
}

TEST(LockPayloadNumbers, AnRtxNumberAlreadyFixedIsNotTakenTwice) {
  Negotiation neg = fresh_negotiation();
  lock_payload_numbers(neg, remote({vp8_section("1", 100, 101)}), {true});
  // VP9 comes at 102 with RTX 101, which VP8's RTX already holds: VP9 takes 102 and keeps its
  // own RTX number.
  std::string vp9 =
      "m=video 9 UDP/TLS/RTP/SAVPF 102 101\r\na=mid:2\r\na=sendrecv\r\na=rtcp-mux\r\n"
      "a=rtpmap:102 VP9/90000\r\na=fmtp:102 profile-id=0\r\na=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=102\r\n";
  lock_payload_numbers(neg, remote({vp9}), {true});
  EXPECT_EQ(neg.codecs[2].payload_type, 102);
  EXPECT_TRUE(neg.codecs[2].locked);
  // Main number and RTX are settled separately: 102 is locked, while the RTX stays at the table's
  // 99 and remains open. Taking 101 would give one number to two codecs' retransmissions.
  EXPECT_FALSE(neg.rtx_fixed[2]);
  EXPECT_EQ(neg.codecs[2].rtx_payload_type, 99);
  EXPECT_EQ(neg.codecs[1].rtx_payload_type, 101);
}

// `rtx_for` lists the payload types whose RTX also matched, so its values are a subset of
// `payload_types` and not RTX numbers.
struct MatchCase {
  std::string name;
  std::string section;
  MediaKind kind;
  std::vector<uint8_t> payload_types;
  std::vector<uint8_t> rtx_for;
};

TEST(MatchingPayloads, EntriesListedUnderTheirNumbersWithTheirRtx) {
  // A number alone is no match. In the second case RTX 97 repairs 98 and 99 repairs 96, crosswise
  // to the table, so both codecs match but neither RTX does. In the third, 96 is H264 instead of
  // VP8, and 98 is VP9 with profile 2 where the table has profile 0.
  const MatchCase cases[] = {
      {"VP8 with its RTX, VP9 not listed", vp8_section("1"), MediaKind::Video, {96}, {96}},
      {"an RTX that repairs another payload type",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=mid:1\r\na=sendrecv\r\na=rtcp-mux\r\n"
       "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=98\r\n"
       "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\na=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=96\r\n",
       MediaKind::Video,
       {96, 98},
       {}},
      {"our number for another codec",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=mid:1\r\na=sendrecv\r\na=rtcp-mux\r\n"
       "a=rtpmap:96 H264/90000\r\na=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=2\r\n",
       MediaKind::Video,
       {},
       {}},
      {"only entries of the asked kind", opus_section("0"), MediaKind::Video, {}, {}},
      {"Opus", opus_section("0"), MediaKind::Audio, {111}, {}},
  };
  const Negotiation neg = fresh_negotiation();
  for (const auto& test : cases) {
    const auto description = remote({test.section});
    ASSERT_EQ(description.media.size(), 1u) << test.name;
    // Leftover values make the empty expectations count: without clearing, 1, 2 and 3 would still
    // be in the results.
    std::vector<uint8_t> payload_types{1, 2}, rtx_for{3};  // cleared first
    matching_payloads(neg, description.media[0], test.kind, payload_types, rtx_for);
    EXPECT_EQ(payload_types, test.payload_types) << test.name;
    EXPECT_EQ(rtx_for, test.rtx_for) << test.name;
  }
}

}  // namespace
}  // namespace vorn::engine::negotiation
