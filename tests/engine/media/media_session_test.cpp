/*
 * Feeds hand-built RTP packets into a MediaSession and checks the media samples and RTCP that come
 * back out. A test first configures the session with descriptions from the video and audio
 * helpers, then hands it serialised packets, then drains events or outgoing packets. Time is a
 * value the tests pass in and advance by hand, so timers fire only when handle_timeout is called
 * with a late enough instant. The table-driven tests build a new session for each case, so an SSRC
 * learnt in one case cannot decide the next; the others use the session of the fixture.
 */
#include "engine/media/media_session.h"

#include <gtest/gtest.h>

#include <string>

// Packets below name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "engine/rtcp/nack.h"
#include "engine/rtcp/receiver_report.h"
#include "engine/rtcp/rtcp_packet.h"
#include "engine/rtcp/sdes.h"
#include "engine/rtcp/transport_feedback.h"
#include "engine/rtp/rtp_writer.h"

namespace vorn::engine::media {
namespace {

using namespace std::chrono_literals;

// Extension ids shared by both ends of the tests: EXTENSIONS announces them to the session and
// Packet::bytes writes them. Changing one in only one of those places would make the session
// misread the packets.
constexpr uint8_t MID_ID = 1, RID_ID = 2, RRID_ID = 3, TWCC_ID = 4;
constexpr uint8_t VP8 = 96, VP8_RTX = 97, OPUS = 111;

// The result is dereferenced unchecked here and in rid(), so pass only strings that from()
// accepts.
Mid mid(std::string_view s) { return *Mid::from(s); }
Rid rid(std::string_view s) { return *Rid::from(s); }

CodecParams vp8() {
  CodecParams c;
  c.payload_type = VP8;
  c.rtx_payload_type = VP8_RTX;
  c.codec = Codec::Vp8;
  c.clock_rate = 90000;
  // NACK is enabled here but left unset in opus(); the retransmission test relies on a video gap
  // being asked for, the receiver report test on an audio gap staying quiet.
  c.fb_nack = c.fb_nack_pli = c.fb_ccm_fir = c.fb_transport_cc = true;
  return c;
}

CodecParams opus() {
  CodecParams c;
  c.payload_type = OPUS;
  c.codec = Codec::Opus;
  c.clock_rate = 48000;
  c.channels = 2;
  c.fb_transport_cc = true;
  return c;
}

const std::vector<std::pair<uint8_t, std::string>> EXTENSIONS = {
    {MID_ID, std::string(EXT_MID)},
    {RID_ID, std::string(EXT_RTP_STREAM_ID)},
    {RRID_ID, std::string(EXT_REPAIRED_RTP_STREAM_ID)},
    {TWCC_ID, std::string(EXT_TRANSPORT_CC)},
};

MediaDescription video(std::string_view m) {
  MediaDescription d;
  d.mid = mid(m);
  d.kind = MediaKind::Video;
  d.receives = true;
  d.codecs = {vp8()};
  d.extensions = EXTENSIONS;
  return d;
}

MediaDescription audio(std::string_view m) {
  MediaDescription d;
  d.mid = mid(m);
  d.kind = MediaKind::Audio;
  d.receives = true;
  d.codecs = {opus()};
  d.extensions = EXTENSIONS;
  return d;
}

// Defaults describe a one-packet VP8 frame without extensions. An empty mid, rid or rrid, or an
// unset transport_sequence, means that extension is not written at all, which is how tests force
// the session to match by SSRC or payload type.
struct Packet {
  uint32_t ssrc = 1;
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  uint8_t payload_type = VP8;
  std::string mid, rid, rrid;
  std::optional<uint16_t> transport_sequence;
  Bytes payload = {0x10, 0xAB};  // VP8: start of partition 0, then one byte of frame

  Bytes bytes() const {
    std::vector<rtp::HeaderExtension> extensions;
    // Declared outside the if below because the extension list keeps only a view of it, which must
    // stay valid until write_rtp_header has run.
    std::array<uint8_t, 2> twcc{};
    // Takes the string by reference so that the view points into this packet's own member; a
    // by-value parameter would leave it dangling.
    auto text = [](const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    if (!mid.empty()) extensions.push_back({MID_ID, text(mid)});
    if (!rid.empty()) extensions.push_back({RID_ID, text(rid)});
    if (!rrid.empty()) extensions.push_back({RRID_ID, text(rrid)});
    if (transport_sequence) {
      twcc = rtp::encode_transport_sequence(*transport_sequence);
      extensions.push_back({TWCC_ID, ByteView(twcc)});
    }
    Bytes out(1500);
    const size_t header = rtp::write_rtp_header(out, {true, payload_type, sequence, timestamp, ssrc}, extensions);
    // The copy has no bounds check: header and payload together must fit in the 1500 bytes
    // allocated above.
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<ptrdiff_t>(header));
    out.resize(header + payload.size());
    return out;
  }
};

// An RTX packet (RFC 4588) repairing `original`.
Packet rtx_of(const Packet& original, uint32_t ssrc, uint16_t sequence) {
  Packet p = original;
  p.ssrc = ssrc;
  p.sequence = sequence;
  p.payload_type = VP8_RTX;
  // Without MID and rid the repair can only be tied to its stream by rrid, SSRC group or payload
  // type, which is what the retransmission test exercises.
  p.mid.clear();
  p.rid.clear();
  // RTX puts the original sequence number, high byte first, before the original payload. For
  // sequence 101 and the default payload the result is 00 65 10 AB.
  p.payload = {static_cast<uint8_t>(original.sequence >> 8), static_cast<uint8_t>(original.sequence)};
  p.payload.insert(p.payload.end(), original.payload.begin(), original.payload.end());
  return p;
}

class MediaSessionTest : public ::testing::Test {
 protected:
  MediaSessionTest() : session_(MediaSessionConfig{.cname = "cname-test"}, random_) {}

  void configure(std::vector<MediaDescription> media) {
    std::vector<CodecParams> table = {opus(), vp8()};
    session_.configure(std::move(media), table);
  }
  void feed(const Packet& p) { session_.handle_rtp(now_, p.bytes()); }

  // Empties the event queue and discards events that are not samples, so a second call returns
  // only what was produced since the first.
  std::vector<MediaSample> samples() {
    std::vector<MediaSample> out;
    while (auto e = session_.poll_event())
      if (auto* s = std::get_if<MediaSample>(&*e)) out.push_back(std::move(*s));
    return out;
  }
  // Polls at the current now_ until nothing is left and flattens the compound packets into one
  // list, keeping their order. Advance now_ and call handle_timeout first when timed reports are
  // expected.
  std::vector<rtcp::RtcpPacket> rtcp_out() {
    std::vector<rtcp::RtcpPacket> out;
    Bytes buffer(1500);
    while (auto packet = session_.poll_packet(now_, buffer)) {
      EXPECT_TRUE(packet->rtcp);
      for (auto& p : rtcp::parse_compound(ByteView(buffer.data(), packet->size))) out.push_back(std::move(p));
    }
    return out;
  }

  // Must stay above session_: members are constructed in declaration order, and the session's
  // constructor is handed this generator.
  SeededRandom random_{5};
  MediaSession session_;
  Instant now_ = Instant{} + 1000s;
};

// Which media (and layer) a packet of a new SSRC belongs to.
TEST_F(MediaSessionTest, PacketsAreMatchedToTheirMedia) {
  struct Case {
    const char* name;
    std::vector<MediaDescription> media;
    Packet packet;
    std::optional<std::string> want_mid;  // none: dropped
    // Left unset, the sample must carry no rid, since both sides are then compared as empty
    // strings.
    std::optional<std::string> want_rid = std::nullopt;
  };
  auto with_ssrc = [](MediaDescription d, uint32_t ssrc) {
    d.remote_ssrcs = {ssrc};
    return d;
  };
  auto simulcast = [](MediaDescription d) {
    d.remote_rids = {rid("l"), rid("h")};
    return d;
  };
  auto not_received = [](MediaDescription d) {
    d.receives = false;
    return d;
  };
  // Both video descriptions use payload type 96, so with v0 and v1 present a bare packet has two
  // possible owners and is dropped. With a0 and v1 only v1 uses 96, so the same packet is
  // delivered there. The a=ssrc case has two videos too, leaving SSRC 77 as the only thing that
  // tells them apart.
  const Case cases[] = {
      {"by MID", {video("v0"), video("v1")}, Packet{.mid = "v1"}, "v1"},
      {"MID naming no media", {video("v0")}, Packet{.mid = "zz"}, std::nullopt},
      {"by a=ssrc", {video("v0"), with_ssrc(video("v1"), 77)}, Packet{.ssrc = 77}, "v1"},
      {"by the one media using the payload type", {audio("a0"), video("v1")}, Packet{}, "v1"},
      {"payload type of two media", {video("v0"), video("v1")}, Packet{}, std::nullopt},
      {"media this side only sends", {not_received(video("v0"))}, Packet{.mid = "v0"}, std::nullopt},
      {"simulcast layer by rid", {simulcast(video("v0"))}, Packet{.mid = "v0", .rid = "h"}, "v0", "h"},
      {"simulcast without rid", {simulcast(video("v0"))}, Packet{.mid = "v0"}, std::nullopt},
      {"simulcast, rid not offered", {simulcast(video("v0"))}, Packet{.mid = "v0", .rid = "q"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom random(1);
    MediaSession session(MediaSessionConfig{}, random);
    std::vector<CodecParams> table = {opus(), vp8()};
    session.configure(c.media, table);
    session.handle_rtp(now_, c.packet.bytes());
    std::vector<MediaSample> got;
    while (auto e = session.poll_event())
      if (auto* s = std::get_if<MediaSample>(&*e)) got.push_back(*s);
    if (!c.want_mid) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mid, *c.want_mid);
    EXPECT_EQ(got[0].rid ? got[0].rid->str() : std::string(), c.want_rid.value_or(""));
    // The leading 0x10 is the VP8 payload descriptor, which is stripped before the sample is
    // delivered.
    EXPECT_EQ(got[0].payload, Bytes{0xAB});
  }
}

TEST_F(MediaSessionTest, AnSsrcLearntFromItsExtensionsMapsWithoutThem) {
  configure({video("v0"), video("v1")});
  feed(Packet{.ssrc = 9, .sequence = 1, .timestamp = 0, .mid = "v1"});
  // Payload type 96 fits both v0 and v1, so only the SSRC binding made by the previous packet can
  // place this one in v1.
  feed(Packet{.ssrc = 9, .sequence = 2, .timestamp = 3000});
  const auto got = samples();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].mid, "v1");
  EXPECT_EQ(got[1].time.ticks - got[0].time.ticks, 3000u);
  EXPECT_TRUE(got[1].contiguous);
}

// A lost video packet is asked for by NACK and repaired from the RTX stream, which is found by
// its repaired rid, its ssrc-group, or by being the one RTX payload type of a one-stream media.
TEST_F(MediaSessionTest, RetransmissionsRepairTheirStream) {
  struct Case {
    const char* name;
    bool simulcast;
    bool fid_group;
  };
  for (const Case c : {Case{"repaired rid", true, false}, Case{"ssrc-group FID", false, true},
                       Case{"RTX payload type", false, false}}) {
    SCOPED_TRACE(c.name);
    SeededRandom random(2);
    MediaSession session(MediaSessionConfig{}, random);
    MediaDescription d = video("v0");
    if (c.simulcast) d.remote_rids = {rid("l"), rid("h")};
    if (c.fid_group) {
      d.remote_ssrcs = {10};
      // The pair reads repair SSRC first: 20 carries retransmissions for 10.
      d.remote_repairs = {{20, 10}};
    }
    std::vector<CodecParams> table = {vp8()};
    session.configure({d}, table);

    Packet first{.ssrc = 10, .sequence = 100, .timestamp = 0, .mid = "v0", .rid = c.simulcast ? "h" : ""};
    // Never fed to the session itself; it only serves as the source for the RTX packet below.
    Packet lost{.ssrc = 10, .sequence = 101, .timestamp = 3000};
    Packet third{.ssrc = 10, .sequence = 102, .timestamp = 6000};
    session.handle_rtp(now_, first.bytes());
    // Going from 100 straight to 102 leaves 101 missing.
    session.handle_rtp(now_ + 1ms, third.bytes());

    // The gap is asked for at once.
    Bytes buffer(1500);
    auto out = session.poll_packet(now_ + 1ms, buffer);
    ASSERT_TRUE(out);
    bool nacked = false;
    for (auto& p : rtcp::parse_compound(ByteView(buffer.data(), out->size)))
      if (auto* n = std::get_if<rtcp::Nack>(&p)) nacked = n->media_ssrc == 10 && n->lost == std::vector<uint16_t>{101};
    EXPECT_TRUE(nacked);

    Packet repair = rtx_of(lost, 20, 5000);
    if (c.simulcast) repair.rrid = "h";
    session.handle_rtp(now_ + 20ms, repair.bytes());
    std::vector<MediaSample> got;
    while (auto e = session.poll_event())
      if (auto* s = std::get_if<MediaSample>(&*e)) got.push_back(*s);
    // Events were not polled before the repair, so this covers all three frames. The 3000-tick
    // step checked below shows that 101 comes out second, ahead of 102, although it arrived last.
    ASSERT_EQ(got.size(), 3u);
    for (const MediaSample& s : got) {
      EXPECT_TRUE(s.contiguous);
      EXPECT_EQ(s.payload, Bytes{0xAB});
    }
    EXPECT_EQ(got[1].time.ticks - got[0].time.ticks, 3000u);
  }
}

TEST_F(MediaSessionTest, TransportWideFeedbackReportsEveryNumberedPacket) {
  configure({audio("a0"), video("v0")});
  for (uint16_t i = 0; i < 10; ++i) {
    // Skips the clock step as well, so the packet after the gap arrives 5 ms after the one before
    // it. Transport numbers run from 65530 to 65535 and on from 0 to 3; the lost one is 65534.
    if (i == 4) continue;  // lost
    feed(Packet{.ssrc = 5, .sequence = static_cast<uint16_t>(i + 1), .timestamp = i * 960u, .payload_type = OPUS,
                .mid = "a0", .transport_sequence = static_cast<uint16_t>(65530 + i), .payload = {1, 2}});
    now_ += 5ms;
  }
  ASSERT_TRUE(session_.poll_timeout());
  EXPECT_LE(*session_.poll_timeout(), now_ + FEEDBACK_INTERVAL);
  // Jumps exactly to the announced deadline, so handling a timeout at that instant has to be
  // enough to produce the feedback.
  now_ = *session_.poll_timeout();
  session_.handle_timeout(now_);
  std::vector<rtcp::TransportFeedback> feedback;
  for (auto& p : rtcp_out())
    if (auto* f = std::get_if<rtcp::TransportFeedback>(&p)) feedback.push_back(*f);
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].base_sequence, 65530);
  const std::vector<rtcp::TransportFeedback::Packet> packets(feedback[0].packets().begin(), feedback[0].packets().end());
  // The lost number keeps its place as an entry marked not received, which makes ten entries from
  // nine arrivals.
  ASSERT_EQ(packets.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(packets[i].received, i != 4) << i;
  EXPECT_EQ(packets[1].delta, 20);  // 5 ms in 250 µs units

  // Numbers already reported (65530 up to 3, wrapped) are not reported again; the next
  // feedback counts on.
  feed(Packet{.ssrc = 5, .sequence = 20, .payload_type = OPUS, .transport_sequence = 65531, .payload = {1}});
  // Number 4 never arrives, yet the expected base is 5: the new feedback starts at the first newly
  // received number.
  feed(Packet{.ssrc = 5, .sequence = 21, .payload_type = OPUS, .transport_sequence = 5, .payload = {1}});
  now_ += FEEDBACK_INTERVAL;
  session_.handle_timeout(now_);
  feedback.clear();
  for (auto& p : rtcp_out())
    if (auto* f = std::get_if<rtcp::TransportFeedback>(&p)) feedback.push_back(*f);
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].base_sequence, 5);
  EXPECT_EQ(feedback[0].feedback_count, 1);
}

TEST_F(MediaSessionTest, ReceiverReportsWithCnameLeaveEverySecond) {
  configure({audio("a0")});
  feed(Packet{.ssrc = 5, .sequence = 1, .payload_type = OPUS, .mid = "a0", .payload = {1}});
  feed(Packet{.ssrc = 5, .sequence = 3, .payload_type = OPUS, .payload = {1}});
  EXPECT_TRUE(rtcp_out().empty());  // audio: no NACK
  now_ += REPORT_INTERVAL;
  session_.handle_timeout(now_);
  auto out = rtcp_out();
  ASSERT_EQ(out.size(), 2u);
  auto* rr = std::get_if<rtcp::ReceiverReport>(&out[0]);
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->reports.size(), 1u);
  EXPECT_EQ(rr->reports[0].ssrc, 5u);
  // Sequences 1 and 3 arrived, so three were expected and two received, leaving one lost.
  EXPECT_EQ(rr->reports[0].cumulative_lost, 1);
  auto* sdes = std::get_if<rtcp::Sdes>(&out[1]);
  ASSERT_TRUE(sdes);
  EXPECT_EQ(sdes->chunks.at(0).cname, "cname-test");
  EXPECT_EQ(sdes->chunks.at(0).ssrc, rr->sender_ssrc);
}

TEST_F(MediaSessionTest, ReconfiguringKeepsTheStreamsOfMediaThatStay) {
  configure({audio("a0"), video("v0")});
  feed(Packet{.ssrc = 5, .sequence = 1, .payload_type = OPUS, .mid = "a0", .payload = {1}});
  feed(Packet{.ssrc = 6, .sequence = 1, .mid = "v0"});
  (void)samples();
  // Dropping v0 must remove the stream of SSRC 6 while SSRC 5 lives on. The samples from before
  // were drained above, so the later check sees only what arrives after this call.
  configure({audio("a0")});
  EXPECT_EQ(session_.receive_stream_count(), 1u);
  // No MID on this one: the SSRC is still known.
  feed(Packet{.ssrc = 5, .sequence = 2, .timestamp = 960, .payload_type = OPUS, .payload = {2}});
  auto got = samples();
  ASSERT_EQ(got.size(), 1u);
  // Sequence 2 counts as following 1, so the stream's receive state outlived the reconfiguration.
  EXPECT_TRUE(got[0].contiguous);
  EXPECT_FALSE(session_.ask_keyframe(mid("v0"), std::nullopt, KeyframeKind::Pli));
}

}  // namespace
}  // namespace vorn::engine::media
