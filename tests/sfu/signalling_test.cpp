// The signalling message form and the renegotiation rules that need no open data channel: the
// client's connection answers the captured Chromium offer in memory, and the same offer sent
// again on the channel is a valid browser re-offer. Exchanges over a real data channel are in
// renegotiation_test.cpp.
#include "sfu/signalling.h"
#include "sfu/sfu_test_support.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "engine/sdp/session_description.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;
using engine::MediaKind;
using engine::Mid;

// The text must be one that Mid::from() accepts, since its result is dereferenced at once.
Mid mid(const char* text) { return *Mid::from(text); }

// A view, not a copy: the string must outlive its use. A temporary passed within the same call
// expression lives long enough, which is how the tests below use it.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Returns the text with its surrounding quotes and escapes, ready to be pasted into a hand-built
// message.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// A client that has been through one offer and answer, so that the same Chromium offer sent later
// counts as a re-offer. The candidate's port is never bound, as everything happens in memory. Room
// "r" and peer "a" are what the expected log lines show as "r/a".
Client answered_client() {
  auto connection = test_connection();
  EXPECT_TRUE(connection.add_host_candidate(engine::IpAddr::v4(127, 0, 0, 1), 40000, engine::Transport::Udp));
  auto offer = engine::parse_description(chromium_offer());
  EXPECT_TRUE(offer.has_value());
  EXPECT_TRUE(connection.answer_offer(*offer).has_value());
  return Client(5, "r", "a", std::move(connection));
}

// An offer that the client above refuses: one m-line where three were negotiated.
std::string refused_offer() {
  // A second connection plays the browser, so the offer is sound SDP and parses; it is the count
  // of m-lines that a re-offer may not reduce.
  auto browser = test_connection();
  EXPECT_TRUE(browser.add_host_candidate(engine::IpAddr::v4(127, 0, 0, 1), 40002, engine::Transport::Udp));
  engine::ChangeSet changes = browser.open_changes();
  browser.add_send_media(changes, MediaKind::Audio, engine::Direction::SendRecv, "s", {}, {});
  auto offer = browser.make_offer(std::move(changes));
  EXPECT_TRUE(offer);
  return offer->first.to_sdp_string();
}

TEST(SignallingText, IsWrittenByteForByte) {
  // The control characters are appended one by one: a NUL inside the literal would end the string
  // there when it is built from a char pointer.
  const std::string sdp = std::string("v=0\r\ns=\"quoted\" back\\slash /solidus\b\f\t") + '\x01' + '\x1f' + '\0' +
                          "\x7f caf\xc3\xa9 \xf0\x9f\x98\x80\r\n";
  EXPECT_EQ(signalling_text("offer", sdp),
            "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\ns=\\\"quoted\\\" back\\\\slash /solidus\\b\\f\\t\\u0001\\u001f"
            "\\u0000\x7f caf\xc3\xa9 \xf0\x9f\x98\x80\\r\\n\"}");
  EXPECT_EQ(signalling_text("answer", ""), "{\"type\":\"answer\",\"sdp\":\"\"}");
}

TEST(SignallingText, ReadsBackAsTheSameMessage) {
  const std::string sdp = chromium_offer();
  const std::string text = signalling_text("answer", sdp);
  // The SDP is full of line ends, but in the message they exist in escaped form, so the text is a
  // single line.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto read = read_signalling_message(bytes(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, "answer");
  EXPECT_EQ(read->sdp, sdp);
}

// What a message amounts to once its SDP has been parsed as well. A message without a type counts
// as an Offer.
enum class Reads { Offer, Answer, Nothing };

// One message and its expected reading; the name appears in failure output to tell the cases
// apart.
struct FormCase {
  const char* name;
  std::string message;
  Reads reads;
};

// Shared by the test of the reader alone and the test of the client's reaction, so a form added
// here is checked in both.
std::vector<FormCase> form_cases() {
  const std::string s = json_string(chromium_offer());
  // Sound JSON around a text that is not SDP: these cases fail at the description, not at the
  // message form.
  const std::string bad = json_string("v=1\r\nnot sdp\r\n");
  return {
      {"type then sdp", "{\"type\":\"offer\",\"sdp\":" + s + "}", Reads::Offer},
      {"sdp then type", "{\"sdp\":" + s + ",\"type\":\"offer\"}", Reads::Offer},
      {"no type", "{\"sdp\":" + s + "}", Reads::Offer},
      {"whitespace around", " \t\r\n{ \"type\" : \"offer\" ,\n\"sdp\":" + s + " }\r\n\t ", Reads::Offer},
      {"array", "[\"offer\"," + s + "]", Reads::Offer},
      {"escaped name and type", "{\"\\u0074ype\":\"off\\u0065r\",\"sd\\u0070\":" + s + "}", Reads::Offer},
      {"answer", "{\"type\":\"answer\",\"sdp\":" + s + "}", Reads::Answer},
      {"answer array", " [\"answer\", " + s + "] ", Reads::Answer},
      {"type in capitals", "{\"type\":\"Offer\",\"sdp\":" + s + "}", Reads::Nothing},
      {"other type", "{\"type\":\"pranswer\",\"sdp\":" + s + "}", Reads::Nothing},
      {"empty type", "{\"type\":\"\",\"sdp\":" + s + "}", Reads::Nothing},
      {"null type", "{\"type\":null,\"sdp\":" + s + "}", Reads::Nothing},
      {"numeric type", "{\"type\":1,\"sdp\":" + s + "}", Reads::Nothing},
      {"extra member", "{\"type\":\"offer\",\"sdp\":" + s + ",\"id\":1}", Reads::Nothing},
      {"repeated sdp", "{\"sdp\":" + s + ",\"sdp\":" + s + "}", Reads::Nothing},
      {"repeated type", "{\"type\":\"offer\",\"type\":\"offer\",\"sdp\":" + s + "}", Reads::Nothing},
      {"no sdp", "{\"type\":\"offer\"}", Reads::Nothing},
      {"sdp not a string", "{\"type\":\"offer\",\"sdp\":[" + s + "]}", Reads::Nothing},
      {"sdp that does not parse", "{\"type\":\"offer\",\"sdp\":" + bad + "}", Reads::Nothing},
      {"answer that does not parse", "[\"answer\"," + bad + "]", Reads::Nothing},
      {"trailing text", "{\"type\":\"offer\",\"sdp\":" + s + "} x", Reads::Nothing},
      {"two objects", "{\"sdp\":" + s + "}{\"sdp\":" + s + "}", Reads::Nothing},
      {"one string", "[\"offer\"]", Reads::Nothing},
      {"three strings", "[\"offer\"," + s + ",\"x\"]", Reads::Nothing},
      {"sdp first", "[" + s + ",\"offer\"]", Reads::Nothing},
      {"number in array", "[1," + s + "]", Reads::Nothing},
      {"string", s, Reads::Nothing},
      {"null", "null", Reads::Nothing},
      {"empty object", "{}", Reads::Nothing},
      {"empty", "", Reads::Nothing},
      {"whitespace only", " \r\n", Reads::Nothing},
      {"cut short", "{\"type\":\"offer\",\"sdp\":" + s.substr(0, 40), Reads::Nothing},
      {"not UTF-8", "{\"type\":\"offer\",\"sdp\":\"v=0\xff\"}", Reads::Nothing},
      {"single quotes", "{'type':'offer','sdp':" + s + "}", Reads::Nothing},
      {"nested far too deep", std::string(100'000, '[') + std::string(100'000, ']'), Reads::Nothing},
      {"sdp inside an array", "[[\"offer\"," + s + "]]", Reads::Nothing},
  };
}

TEST(SignallingMessage, AcceptedAndIgnoredForms) {
  for (const FormCase& c : form_cases()) {
    auto read = read_signalling_message(bytes(c.message));
    Reads reads = Reads::Nothing;
    // Both steps must succeed for a message to count, which lets one expectation cover errors of
    // form and of SDP.
    if (read && engine::parse_description(read->sdp)) {
      // An absent type means an offer, while a null type is expected to read as Nothing, so the
      // reader may not report null as absent.
      if (!read->type || *read->type == "offer") reads = Reads::Offer;
      else if (*read->type == "answer") reads = Reads::Answer;
    }
    EXPECT_EQ(reads, c.reads) << c.name;
    // The SDP must come back unescaped and whole, whichever form carried it.
    if (read && c.reads != Reads::Nothing) {
      EXPECT_EQ(read->sdp, chromium_offer()) << c.name;
    }
  }
}

// What the client does with each form: a browser offer is answered, which turns its Offered
// subscriptions back into ToOffer; anything else (an answer finds no pending offer here)
// leaves everything as it was, without a log line.
TEST(SignallingMessage, OnlyOffersAreAnsweredAndNothingElseIsLogged) {
  // Held here for the whole test, because a subscription refers to its track weakly and would
  // otherwise find its publisher gone.
  auto track = std::make_shared<const Track>(Track{1, mid("m"), MediaKind::Video});
  for (const FormCase& c : form_cases()) {
    // A fresh client for each form, since an answered offer changes both the connection and the
    // subscriptions.
    Client client = answered_client();
    client.subscriptions.push_back(Subscription{track, SubscriptionState::Offered, mid("xyz")});
    client.subscriptions.push_back(Subscription{track, SubscriptionState::Negotiated, mid("abc")});
    // Started after the client is built, so only the handling is captured; the "debug" filter lets
    // low-level lines count too.
    StderrCapture log("debug");
    handle_signalling_message(client, bytes(c.message));
    EXPECT_EQ(log.text(), "") << c.name;
    const Subscription& offered = client.subscriptions[0];
    if (c.reads == Reads::Offer) {
      EXPECT_EQ(offered.state, SubscriptionState::ToOffer) << c.name;
      // The mid goes with the state: it belonged to the withdrawn offer, and the next offer
      // assigns a new one.
      EXPECT_TRUE(offered.local_mid.empty()) << c.name;
    } else {
      // Answers land here too, because no own offer is pending that they could belong to.
      EXPECT_EQ(offered.state, SubscriptionState::Offered) << c.name;
      EXPECT_EQ(offered.local_mid, "xyz") << c.name;
    }
    EXPECT_EQ(client.subscriptions[1].state, SubscriptionState::Negotiated) << c.name;
    EXPECT_EQ(client.subscriptions[1].local_mid, "abc") << c.name;
  }
}

// A client that has answered the browser's offer but has no channel and no pending offer; each
// test sets those two itself to reach the case it needs.
class SignallingTest : public ::testing::Test {
 protected:
  SignallingTest() : client_(answered_client()) {}

  void subscribe(const std::shared_ptr<const Track>& track, SubscriptionState state = SubscriptionState::ToOffer) {
    client_.subscriptions.push_back(Subscription{track, state, {}});
  }

  // These members keep the two publishers' tracks alive, as the subscriptions hold them weakly.
  std::shared_ptr<const Track> video_ = std::make_shared<const Track>(Track{17, mid("v"), MediaKind::Video});
  std::shared_ptr<const Track> audio_ = std::make_shared<const Track>(Track{0, mid("a"), MediaKind::Audio});
  Client client_;
};

TEST_F(SignallingTest, NothingIsOfferedBeforeAChannelOpens) {
  subscribe(video_);
  EXPECT_FALSE(offer_new_subscriptions(client_));
  // Still ToOffer, so a later call can offer it once a channel is open.
  EXPECT_EQ(client_.subscriptions[0].state, SubscriptionState::ToOffer);
  EXPECT_TRUE(client_.subscriptions[0].local_mid.empty());
}

TEST_F(SignallingTest, NothingIsOfferedWhileAnOwnOfferAwaitsItsAnswer) {
  subscribe(video_);
  // With a channel set, the pending offer is the one thing left that holds the new offer back.
  client_.channel_id = 1;
  client_.pending_offer.emplace();
  EXPECT_FALSE(offer_new_subscriptions(client_));
  EXPECT_EQ(client_.subscriptions[0].state, SubscriptionState::ToOffer);
}

// The channel id names no open channel (this connection has no transport at all): the offer is
// made and dropped, its subscriptions stay Offered, and nothing waits for an answer.
TEST_F(SignallingTest, AnOfferThatCannotBeSentLeavesItsSubscriptionsOffered) {
  // The only shared_ptr is a temporary, so the track is gone at the end of this statement and the
  // subscription made from it has no publisher.
  std::weak_ptr<const Track> gone = std::make_shared<const Track>(Track{3, mid("g"), MediaKind::Video});
  subscribe(video_);
  client_.subscriptions.push_back(Subscription{gone, SubscriptionState::ToOffer, {}});
  subscribe(audio_);
  subscribe(video_);  // a duplicate gets a media of its own
  subscribe(audio_, SubscriptionState::Negotiated);
  // Mid "0" is in use already, so the mids handed out below have to avoid it.
  client_.subscriptions.back().local_mid = mid("0");
  client_.channel_id = 1;

  StderrCapture log("debug");
  // The list is now 0 video, 1 gone, 2 audio, 3 video again, 4 negotiated audio. The offer takes
  // in 0, 2 and 3; the result is false because nothing was sent.
  EXPECT_FALSE(offer_new_subscriptions(client_));
  EXPECT_FALSE(client_.pending_offer);
  const auto& subs = client_.subscriptions;
  EXPECT_EQ(subs[1].state, SubscriptionState::ToOffer) << "its publisher has gone";
  EXPECT_TRUE(subs[1].local_mid.empty());
  std::vector<std::string> mids;
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(subs[i].state, SubscriptionState::Offered) << i;
    EXPECT_FALSE(subs[i].local_mid.empty()) << i;
    EXPECT_FALSE(subs[i].local_mid == "0") << i;
    mids.push_back(subs[i].local_mid.str());
    EXPECT_FALSE(client_.connection.sample_writer(subs[i].local_mid)) << "the media exist only once answered";
  }
  // std::unique drops only neighbouring duplicates, hence the sort. It returns end() when there
  // was nothing to drop.
  std::sort(mids.begin(), mids.end());
  EXPECT_EQ(std::unique(mids.begin(), mids.end()), mids.end()) << "each media has a mid of its own";
  EXPECT_EQ(subs[4].state, SubscriptionState::Negotiated);

  // Nothing is left to offer until a browser offer turns them back.
  EXPECT_FALSE(offer_new_subscriptions(client_));
  EXPECT_EQ(log.text(), "");
  handle_signalling_message(client_, bytes(signalling_text("offer", chromium_offer())));
  // Index 1 was ToOffer all along; the other three are turned back by the browser's offer and can
  // be offered again.
  for (size_t i : {0u, 1u, 2u, 3u}) EXPECT_EQ(subs[i].state, SubscriptionState::ToOffer) << i;
  EXPECT_EQ(subs[4].state, SubscriptionState::Negotiated);
}

TEST_F(SignallingTest, ARefusedBrowserOfferChangesNothing) {
  subscribe(video_, SubscriptionState::Offered);
  client_.subscriptions[0].local_mid = mid("xyz");
  // An empty pending offer will do, since the test looks only at whether it is still there.
  client_.pending_offer.emplace();
  StderrCapture log("debug");
  handle_signalling_message(client_, bytes(signalling_text("offer", refused_offer())));
  // The first 22 characters, up to the level, are left out of the comparison. The min keeps
  // substr() from throwing on a shorter log: with an empty one it starts at 0 and the comparison
  // simply fails. Calling text() twice is fine, as it rereads the file from the start.
  EXPECT_EQ(log.text().substr(std::min<size_t>(log.text().size(), 22)),
            "WARN  vorn_webrtc_sfu::sfu] client r/a offer rejected\n");
  EXPECT_EQ(client_.subscriptions[0].state, SubscriptionState::Offered);
  EXPECT_EQ(client_.subscriptions[0].local_mid, "xyz");
  // A refused browser offer says nothing about the client's own offer, which goes on waiting for
  // its answer.
  EXPECT_TRUE(client_.pending_offer);
}

// A browser offer while an own offer is pending: answered, though the answer has no open
// channel to go on (none opened yet, or one that this connection, without a transport, cannot
// have open) and is dropped silently; Offered turns ToOffer, the pending offer stays.
TEST(SignallingMessage, ABrowserOfferKeepsThePendingOfferAndAnUnsentAnswerIsSilent) {
  auto track = std::make_shared<const Track>(Track{17, mid("v"), MediaKind::Video});
  // Two passes: no channel at all, then an id that names no open channel. The outcome must be the
  // same.
  for (std::optional<uint16_t> channel : {std::optional<uint16_t>(), std::optional<uint16_t>(1)}) {
    Client client = answered_client();
    client.subscriptions.push_back(Subscription{track, SubscriptionState::Offered, mid("xyz")});
    client.channel_id = channel;
    client.pending_offer.emplace();
    StderrCapture log("debug");
    handle_signalling_message(client, bytes(signalling_text("offer", chromium_offer())));
    EXPECT_EQ(log.text(), "") << channel.has_value();
    EXPECT_EQ(client.subscriptions[0].state, SubscriptionState::ToOffer) << channel.has_value();
    EXPECT_TRUE(client.pending_offer) << channel.has_value();
    EXPECT_EQ(client.channel_id, channel);
    // The subscription is ready to be offered again, but the pending offer still bars the way.
    EXPECT_FALSE(offer_new_subscriptions(client)) << "not before the old offer is answered";
    EXPECT_EQ(client.subscriptions[0].state, SubscriptionState::ToOffer) << channel.has_value();
  }
}

TEST_F(SignallingTest, EveryAnswerEndsTheWaitAndARefusedOneLeavesTheSubscriptionsOffered) {
  subscribe(video_, SubscriptionState::Offered);
  client_.subscriptions[0].local_mid = mid("xyz");
  // The captured offer serves as the answer's SDP: it parses, so the message gets past the form
  // checks.
  const std::string answer = signalling_text("answer", chromium_offer());

  StderrCapture quiet("debug");
  handle_signalling_message(client_, bytes(answer));  // no own offer pending
  // Reading the text also puts standard error and the "info" logger back, which must happen before
  // the second capture below starts.
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(client_.subscriptions[0].state, SubscriptionState::Offered);

  // A pending offer that the connection no longer knows: its answer is refused.
  client_.pending_offer.emplace();
  StderrCapture log("debug");
  handle_signalling_message(client_, bytes(answer));
  const std::string lines = log.text();
  EXPECT_EQ(count_of(lines, "WARN  vorn_webrtc_sfu::sfu] client r/a answer rejected\n"), 1u) << lines;
  // Together with the count above this proves a single line: one more message of any level would
  // make it 2.
  EXPECT_EQ(count_of(lines, "\n"), 1u) << lines;
  // The wait ends even though the answer was refused; if it did not, the client could make no
  // further offer.
  EXPECT_FALSE(client_.pending_offer);
  // Not turned back to ToOffer, so the same subscriptions are not offered again until a browser
  // offer arrives.
  EXPECT_EQ(client_.subscriptions[0].state, SubscriptionState::Offered);
  EXPECT_EQ(client_.subscriptions[0].local_mid, "xyz");
}

}  // namespace
}  // namespace vorn::sfu
