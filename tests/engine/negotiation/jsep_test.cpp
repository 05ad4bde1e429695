/*
 * Exercises both directions of an SDP offer/answer exchange by feeding hand-written browser
 * descriptions to answer_offer and complete_offer and comparing the state that comes back. Tests
 * of incoming offers start from fresh state or from the Exchange that answered() returns; tests of
 * own offers start from OwnOfferFixture, which draws its media and calls make_offer. That call
 * stores the offer's id in the Negotiation, and complete_offer refuses an answer for another id.
 * The transport, negotiation and changes used for an offer therefore have to be handed on to the
 * call that completes it.
 */
#include "engine/negotiation/jsep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "engine/negotiation/negotiation_fixture.h"

namespace vorn::engine::negotiation {
namespace {

using namespace testing;

// The state after answering the browser's first offer of `sections`.
Exchange answered(const std::vector<std::string>& sections) {
  auto answer = answer_offer(fresh_transport(), fresh_negotiation(), remote(sections));
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value. After a failure the caller goes on with an empty Exchange, so check sizes before
  // indexing into its media.
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().display());
  return answer ? std::move(answer->exchange) : Exchange{};
}

// The ids of a section's a=extmap lines in the order they are listed, so a comparison also fixes
// that order. The cast makes them comparable with plain uint8_t lists.
std::vector<uint8_t> extension_ids(const sdp::MediaDescription& section) {
  std::vector<uint8_t> ids;
  for (const auto& e : section.extmaps) ids.push_back(static_cast<uint8_t>(e.id));
  return ids;
}

// One later offer and the exact error text it must give. `bundle` decides whether the offer text
// gets an a=group:BUNDLE line.
struct OfferRefusal {
  std::string name;
  std::vector<std::string> later_offer;
  bool bundle;
  std::string display;
};

// Refusals of a later offer that drops or changes what the first one negotiated, or that
// cannot be matched up with it.
TEST(AnswerOffer, LaterOffersThatBreakTheNegotiatedSectionsAreRefused) {
  const OfferRefusal cases[] = {
      {"a section dropped",
       {opus_section("0")},
       true,
       "remote sdp: the offer has 1 m-lines, fewer than the 2 negotiated before"},
      {"a section without a mid",
       {opus_section("0"), "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"},
       false,
       "remote sdp: m-line 1 has no a=mid"},
      {"video turned audio",
       {opus_section("0"), opus_section("1")},
       true,
       "remote sdp: m-line 1 (mid 1) changed its media kind"},
  };
  // Two negotiated sections, audio as 0 and video as 1, are the baseline. The object is const, so
  // each case is judged against the same state, whatever the case before it did.
  const Exchange first = answered({opus_section("0"), vp8_section("1")});
  for (const auto& test : cases) {
    // The setup value is the default one, written out only to reach the `bundle` parameter after
    // it.
    auto answer = answer_offer(first.transport, first.negotiation, remote(test.later_offer, "actpass", test.bundle));
    ASSERT_FALSE(answer) << test.name;
    EXPECT_EQ(answer.error().kind, EngineError::Kind::RemoteSdp) << test.name;
    EXPECT_EQ(answer.error().display(), test.display) << test.name;
  }
}

// Two different reasons for a rejection within an offer that is accepted as a whole: section 1 is
// missing from the BUNDLE group, and section 3 is a data channel when section 2 already is one.
TEST(AnswerOffer, SectionsOutsideTheBundleAndASecondChannelAreRejected) {
  // BUNDLE names 0 and 2 only; 3 is a second data-channel section.
  std::string text = remote_text({opus_section("0"), vp8_section("1"), channel_section("2"), channel_section("3")});
  // 22 is the length of the searched text: 14 characters for a=group:BUNDLE and 8 for the four
  // mids with their spaces. The new group still names 3, so that section's rejection comes from
  // being the second channel, not from the grouping.
  text.replace(text.find("a=group:BUNDLE 0 1 2 3"), 22, "a=group:BUNDLE 0 2 3");
  auto answer = answer_offer(fresh_transport(), fresh_negotiation(), parsed(text));
  ASSERT_TRUE(answer) << answer.error().display();
  const auto& media = answer->exchange.negotiation.media;
  // Rejected sections keep their entry, so an index here stays the index of the m-line in the
  // offer.
  ASSERT_EQ(media.size(), 4u);
  EXPECT_FALSE(media[0].rejected);
  EXPECT_TRUE(media[1].rejected);
  EXPECT_FALSE(media[2].rejected);
  EXPECT_TRUE(media[3].rejected);
  ASSERT_EQ(answer->description.media.size(), 4u);
  // Port 0 is how an SDP answer marks an m-line as rejected; the line itself must remain to keep
  // the order of the offer.
  EXPECT_EQ(answer->description.media[1].port, 0);
  EXPECT_EQ(answer->description.media[3].port, 0);
  ASSERT_EQ(answer->description.bundle_groups.size(), 1u);
  EXPECT_EQ(answer->description.bundle_groups[0], (std::vector<Mid>{*Mid::from("0"), *Mid::from("2")}));
  // Only the accepted media with something to send is announced.
  ASSERT_EQ(answer->exchange.events.size(), 1u);
  // Channel section 2 is accepted too but causes no event. std::get throws if the event is of
  // another type, which also fails the test.
  EXPECT_EQ(std::get<MediaAnnounced>(answer->exchange.events[0]).mid, "0");
}

// `lines` go at the end of the channel section; the numbers are what the transport must hold
// afterwards.
struct ChannelCase {
  std::string lines;
  uint16_t port;
  uint32_t max_message_size;
};

TEST(AnswerOffer, DataChannelParametersAndTheirDefaults) {
  // The last case separates a missing line from an explicit zero: without a=max-message-size the
  // limit is 65536, while a given 0 is kept as 0 and not replaced by the default.
  const ChannelCase cases[] = {
      {"", SCTP_PORT, 65536},
      {"a=sctp-port:5001\r\na=max-message-size:1000\r\n", 5001, 1000},
      {"a=max-message-size:0\r\n", SCTP_PORT, 0},
  };
  for (const auto& test : cases) {
    const Exchange x = answered({channel_section("0", test.lines)});
    EXPECT_TRUE(x.transport.data_channel) << test.lines;
    EXPECT_EQ(x.transport.remote_sctp_port, test.port) << test.lines;
    EXPECT_EQ(x.transport.remote_max_message_size, test.max_message_size) << test.lines;
    // Answering the first offer leaves the engine with the controlled ICE role; the tests of own
    // offers expect the opposite.
    EXPECT_EQ(x.transport.ice_role, IceRole::Controlled) << test.lines;
  }
}

// An own first offer of one audio and one video media.
struct OwnOfferFixture {
  // The members declared below have their initializers run before this body, so `neg`, `random`
  // and `transport` are ready here. Audio is drawn first and video second; mid(0), mid(1) and the
  // media[1] checks in the tests rely on that order. make_offer comes last, since it needs both
  // media and changes `neg` and `transport`.
  OwnOfferFixture() {
    changes.media.push_back(draw_send_media(neg, random, MediaKind::Audio, Direction::SendOnly, "s", std::nullopt, {}));
    changes.media.push_back(draw_send_media(neg, random, MediaKind::Video, Direction::SendOnly, "s", std::nullopt, {}));
    offer = make_offer(transport, neg, changes);
  }
  std::string mid(size_t i) const { return changes.media[i].mid.str(); }
  // The answer a browser gives; `video_formats` and `video_lines` make its video section.
  std::string answer_text(const std::string& setup, const std::string& video_formats = "96 97",
                          const std::string& video_lines = "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
                                                           "a=fmtp:97 apt=96\r\n") const {
    // The sections carry the mids drawn for the offer, because complete_offer compares them m-line
    // by m-line. recvonly is the counterpart of the offered SendOnly. An empty `setup` leaves the
    // a=setup line out.
    return remote_text({"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:" + mid(0) +
                            "\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n",
                        "m=video 9 UDP/TLS/RTP/SAVPF " + video_formats + "\r\na=mid:" + mid(1) +
                            "\r\na=recvonly\r\na=rtcp-mux\r\n" + video_lines},
                       setup);
  }

  SeededRandom random{5};
  Negotiation neg = fresh_negotiation();
  transport::NegotiatedTransport transport = fresh_transport();
  OfferChanges changes;
  OwnOffer offer;
};

// On fresh state the offering side becomes ICE controlling, and its offer becomes the current one.
TEST(MakeOffer, FirstOfferControlsAndListsEveryEntryOfItsKind) {
  OwnOfferFixture f;
  EXPECT_EQ(f.transport.ice_role, IceRole::Controlling);
  EXPECT_EQ(f.neg.current_offer, f.offer.offer_id);
  ASSERT_EQ(f.offer.description.media.size(), 2u);
  EXPECT_EQ(f.offer.mids, (std::vector<Mid>{f.changes.media[0].mid, f.changes.media[1].mid}));
  const auto& video = f.offer.description.media[1];
  std::vector<uint8_t> numbers;
  for (const auto& payload : video.payloads) numbers.push_back(payload.params.payload_type);
  // RTX formats are payloads of their own in the description: VP8 96 with RTX 97, then VP9 98 with
  // RTX 99.
  EXPECT_EQ(numbers, (std::vector<uint8_t>{96, 97, 98, 99}));
  EXPECT_EQ(video.setup, sdp::SetupRole::ActPass);
  // Audio lists all three extensions of the table. Video leaves out id 1, the audio level, which
  // has no meaning there.
  EXPECT_EQ(extension_ids(f.offer.description.media[0]), (std::vector<uint8_t>{1, 3, 4}));
  EXPECT_EQ(extension_ids(video), (std::vector<uint8_t>{3, 4}));
  // An offer made later replaces this one as the one to complete.
  const OwnOffer second = make_offer(f.transport, f.neg, f.changes);
  EXPECT_EQ(f.neg.current_offer, second.offer_id);
  EXPECT_NE(second.offer_id, f.offer.offer_id);
}

struct RoleCase {
  std::string setup;  // of the answer; empty: no a=setup line
  DtlsRole role;
};

TEST(CompleteOffer, DtlsRoleFollowsTheAnswerSetup) {
  // The role is the opposite of what the peer chose: an active peer opens the DTLS handshake, so
  // the engine is the server, and a passive one makes it the client. An answer without a=setup is
  // treated like active.
  const RoleCase cases[] = {{"active", DtlsRole::Server}, {"passive", DtlsRole::Client}, {"", DtlsRole::Server}};
  for (const auto& test : cases) {
    // A new fixture for each case gives each answer an offer of its own that is still outstanding.
    OwnOfferFixture f;
    // The answer sends too, as the engine's own test peer does; media of our own offer are
    // still not announced.
    std::string answer = std::regex_replace(f.answer_text(test.setup), std::regex("a=recvonly"), "a=sendrecv");
    auto x = complete_offer(f.transport, f.neg, f.offer.offer_id, f.changes, parsed(answer));
    ASSERT_TRUE(x) << test.setup << ": " << x.error().display();
    EXPECT_EQ(x->transport.dtls_role, test.role) << test.setup;
    EXPECT_EQ(x->transport.ice_role, IceRole::Controlling) << test.setup;
    // 0 stands for no outstanding offer, so a completed one cannot be completed again from this
    // state.
    EXPECT_EQ(x->negotiation.current_offer, 0u) << test.setup;
    EXPECT_TRUE(x->events.empty()) << test.setup;
    // The answer's sendrecv does not widen what was offered: the media stays SendOnly.
    EXPECT_EQ(x->negotiation.media[1].direction, Direction::SendOnly) << test.setup;
  }
}

// All cases share one fixture, so this also checks that a refusal leaves the offer current.
// Otherwise a case after the first would get the "no longer current" error instead of its own.
TEST(CompleteOffer, AnswersThatDoNotFitTheOfferAreRefused) {
  OwnOfferFixture f;
  struct Case {
    std::string name;
    std::string answer;
    uint64_t offer_id;
    EngineError::Kind kind;
    std::string display;
  };
  std::string wrong_mid = f.answer_text("active");
  // The mid is changed in two places, in the section (6 is the length of "a=mid:") and below in
  // the BUNDLE line, which ends with it. The group then still names the section, and the differing
  // mid is the one thing left to refuse.
  wrong_mid.replace(wrong_mid.find("a=mid:" + f.mid(1)), 6 + f.mid(1).size(), "a=mid:zz");
  wrong_mid.replace(wrong_mid.find(" " + f.mid(1) + "\r\n"), f.mid(1).size() + 1, " zz");
  const Case cases[] = {
      {"one section too few", remote_text({opus_section(f.mid(0))}, "active"), f.offer.offer_id,
       EngineError::Kind::RemoteSdp, "remote sdp: the answer has 1 m-lines, the offer had 2"},
      {"another mid", wrong_mid, f.offer.offer_id, EngineError::Kind::RemoteSdp,
       "remote sdp: m-line 1 of the answer has a=mid:zz, the offer a=mid:" + f.mid(1)},
      {"actpass in the answer", f.answer_text("actpass"), f.offer.offer_id, EngineError::Kind::RemoteSdp,
       "remote sdp: the answer has a=setup:actpass"},
      {"another offer's id", f.answer_text("active"), f.offer.offer_id + 1, EngineError::Kind::Negotiation,
       "negotiation: the answer is for an offer that is no longer current"},
  };
  for (const auto& test : cases) {
    auto x = complete_offer(f.transport, f.neg, test.offer_id, f.changes, parsed(test.answer));
    ASSERT_FALSE(x) << test.name;
    EXPECT_EQ(x.error().kind, test.kind) << test.name;
    EXPECT_EQ(x.error().display(), test.display) << test.name;
  }
  // With no offer outstanding there is none to complete, not even one numbered 0.
  Negotiation settled = f.neg;
  // The ids would compare equal here, 0 with 0, so this needs a check of its own besides the
  // comparison with the current offer.
  settled.current_offer = 0;
  auto none = complete_offer(f.transport, settled, 0, f.changes, parsed(f.answer_text("active")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "negotiation: the answer is for an offer that is no longer current");
}

TEST(CompleteOffer, OnlyWhatTheOfferListedIsNegotiated) {
  OwnOfferFixture f;
  // The answer adds H264, which was not offered, and takes only the mid extension, under the
  // offer's id.
  auto x = complete_offer(f.transport, f.neg, f.offer.offer_id, f.changes,
                          parsed(f.answer_text("active", "100 96 97",
                                               "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                                               "a=rtpmap:100 H264/90000\r\na=rtpmap:96 VP8/90000\r\n"
                                               "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n")));
  ASSERT_TRUE(x) << x.error().display();
  ASSERT_EQ(x->negotiation.media.size(), 2u);
  const auto& video = x->negotiation.media[1];
  EXPECT_FALSE(video.rejected);
  // H264 at 100 is dropped, although the answer puts it first, and VP9 is gone because the answer
  // left it out.
  EXPECT_EQ(video.payload_types, (std::vector<uint8_t>{96}));
  // rtx_for holds the payload type being repaired, 96, not the RTX number 97.
  EXPECT_EQ(video.rtx_for, (std::vector<uint8_t>{96}));
  EXPECT_EQ(video.extensions, (std::vector<HeaderExtension>{{4, std::string(EXT_MID)}}));
  EXPECT_EQ(video.direction, Direction::SendOnly);
  ASSERT_TRUE(video.send);
  // The send stream keeps the SSRC drawn before the offer was made; the answer has no say in it.
  EXPECT_EQ(video.send->ssrc, f.changes.media[1].ssrc);

  // An answer with nothing the offer listed rejects that media.
  OwnOfferFixture g;
  auto rejected = complete_offer(g.transport, g.neg, g.offer.offer_id, g.changes,
                                 parsed(g.answer_text("active", "100", "a=rtpmap:100 H264/90000\r\n")));
  ASSERT_TRUE(rejected) << rejected.error().display();
  // Having no common codec is not an error of the whole answer: complete_offer succeeds, this
  // section is marked rejected and the audio beside it is untouched.
  EXPECT_TRUE(rejected->negotiation.media[1].rejected);
  EXPECT_FALSE(rejected->negotiation.media[0].rejected);

  // A section negotiated before is offered again with what it has: the browser's offer had VP8
  // only, so VP9 in the answer to our later offer does not come in.
  const Exchange first = answered({vp8_section("0")});
  // Copies, because make_offer writes to both objects and `first` is const.
  Negotiation neg = first.negotiation;
  transport::NegotiatedTransport transport = first.transport;
  // Empty changes still give a full offer: it repeats the sections already negotiated and adds
  // none.
  const OfferChanges none;
  const OwnOffer again = make_offer(transport, neg, none);
  const std::string vp8_and_vp9 = vp8_section("0") +
                                  "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n"
                                  "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n";
  std::string answer_text = remote_text({vp8_and_vp9}, "active");
  // The formats must also stand on the m= line, or the appended VP9 lines would describe formats
  // the section does not list. 11 is the length of "SAVPF 96 97".
  answer_text.replace(answer_text.find("SAVPF 96 97"), 11, "SAVPF 96 97 98 99");
  auto renegotiated = complete_offer(transport, neg, again.offer_id, none, parsed(answer_text));
  ASSERT_TRUE(renegotiated) << renegotiated.error().display();
  // VP9 at 98 is in our codec table and the answer numbers it the same way, yet it stays out, as
  // the section was negotiated without it.
  EXPECT_EQ(renegotiated->negotiation.media[0].payload_types, (std::vector<uint8_t>{96}));
  EXPECT_EQ(renegotiated->negotiation.media[0].rtx_for, (std::vector<uint8_t>{96}));
}

TEST(MakeOffer, NewMediaUseTheSessionsExtensionIds) {
  // The browser numbered audio-level 3 (our id for transport-cc) and mid 9.
  const Exchange first = answered({opus_section("0",
                                                "a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                                                "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n")});
  ASSERT_EQ(first.negotiation.media.size(), 1u);
  // The browser's ids win over those of our table, where audio-level is 1 and mid is 4.
  EXPECT_EQ(first.negotiation.media[0].extensions,
            (std::vector<HeaderExtension>{{3, std::string(EXT_AUDIO_LEVEL)}, {9, std::string(EXT_MID)}}));
  Negotiation neg = first.negotiation;
  transport::NegotiatedTransport transport = first.transport;
  SeededRandom random(9);
  OfferChanges changes;
  changes.media.push_back(draw_send_media(neg, random, MediaKind::Audio, Direction::SendOnly, "s", std::nullopt, {}));
  const OwnOffer offer = make_offer(transport, neg, changes);
  ASSERT_EQ(offer.description.media.size(), 2u);
  // audio-level and mid keep the session's ids (one id per URI in a BUNDLE group);
  // transport-cc cannot have 3 and takes the lowest free id.
  const auto& added = offer.description.media[1];
  // The expected list runs by id: 1, 3, 9. Id 1 is free, although the table gives it to
  // audio-level, because audio-level moved to 3 in this session. transport-cc has lost its own 3
  // and so ends up at 1.
  ASSERT_EQ(added.extmaps.size(), 3u);
  EXPECT_EQ(added.extmaps[0].id, 1);
  EXPECT_EQ(added.extmaps[0].uri, EXT_TRANSPORT_CC);
  EXPECT_EQ(added.extmaps[1].id, 3);
  EXPECT_EQ(added.extmaps[1].uri, EXT_AUDIO_LEVEL);
  EXPECT_EQ(added.extmaps[2].id, 9);
  EXPECT_EQ(added.extmaps[2].uri, EXT_MID);
  // The answered section is offered again as it was negotiated.
  EXPECT_EQ(extension_ids(offer.description.media[0]), (std::vector<uint8_t>{3, 9}));
  EXPECT_EQ(transport.ice_role, IceRole::Controlled);  // settled by the first exchange
}

}  // namespace
}  // namespace vorn::engine::negotiation
