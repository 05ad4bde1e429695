#include "engine/sctp/sctp_association.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <string>

#include "engine/sctp/sctp_pair.h"

namespace vorn::engine::sctp {
namespace {

using testing::SctpPair;
using testing::fake_now;

Bytes pattern(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Client opens "chat"; returns its stream id once the server has seen it.
uint16_t open_chat(SctpPair& pair, std::string_view label = "chat") {
  auto id = pair.client->open_channel(label);
  EXPECT_TRUE(id);
  EXPECT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelOpened>().empty(); }));
  return id.value_or(0xFFFF);
}

struct DataChunk {
  uint16_t stream;
  uint32_t ppid;
  Bytes payload;
};

// Unfragmented DATA chunks of one packet (RFC 9260 §3.3.1).
std::vector<DataChunk> data_chunks(const Bytes& packet) {
  std::vector<DataChunk> out;
  size_t at = 12;
  while (at + 4 <= packet.size()) {
    const uint8_t type = packet[at];
    const uint8_t flags = packet[at + 1];
    const size_t length = load_be16(packet, at + 2);
    if (length < 4 || at + length > packet.size()) break;
    if (type == 0 && length >= 16 && (flags & 0x03) == 0x03) {
      out.push_back({load_be16(packet, at + 8), load_be32(packet, at + 12),
                     Bytes(packet.begin() + at + 16, packet.begin() + at + length)});
    }
    at += (length + 3) & ~size_t{3};
  }
  return out;
}

TEST(SctpAssociation, ComesUpBothSides) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  EXPECT_TRUE(pair.client->is_established());
  EXPECT_TRUE(pair.server->is_established());
  EXPECT_EQ(pair.client.events_of<AssociationUp>().size(), 1u);
  EXPECT_EQ(pair.server.events_of<AssociationUp>().size(), 1u);
}

TEST(SctpAssociation, ClientOpensChannelOnEvenStream) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  EXPECT_EQ(id, 0);
  auto opened = pair.server.events_of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].id, 0);
  EXPECT_EQ(opened[0].label, "chat");
  EXPECT_TRUE(pair.server->is_channel_open(0));
  EXPECT_EQ(pair.client->open_channel("second").value_or(0xFFFF), 2);
}

TEST(SctpAssociation, ServerOpensChannelOnOddStream) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  auto id = pair.server->open_channel("from-server", {.protocol = "proto"});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(pair.drive([&] { return !pair.client.events_of<ChannelOpened>().empty(); }));
  auto opened = pair.client.events_of<ChannelOpened>();
  EXPECT_EQ(opened[0].id, 1);
  EXPECT_EQ(opened[0].label, "from-server");
  EXPECT_EQ(opened[0].protocol, "proto");
}

TEST(SctpAssociation, TextAndBinaryBothWays) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  ASSERT_TRUE(pair.client->send_text(id, "hello server"));
  ASSERT_TRUE(pair.client->send_binary(id, Bytes{1, 2, 3}));
  ASSERT_TRUE(pair.server->send_text(id, "hello client"));
  ASSERT_TRUE(pair.server->send_binary(id, Bytes{0, 0xff}));
  ASSERT_TRUE(pair.drive([&] {
    return pair.server.events_of<ChannelMessage>().size() == 2 &&
           pair.client.events_of<ChannelMessage>().size() == 2;
  }));
  auto at_server = pair.server.events_of<ChannelMessage>();
  EXPECT_EQ(at_server[0].id, id);
  EXPECT_FALSE(at_server[0].binary);
  EXPECT_EQ(at_server[0].data, text_bytes("hello server"));
  EXPECT_TRUE(at_server[1].binary);
  EXPECT_EQ(at_server[1].data, (Bytes{1, 2, 3}));
  auto at_client = pair.client.events_of<ChannelMessage>();
  EXPECT_FALSE(at_client[0].binary);
  EXPECT_EQ(at_client[0].data, text_bytes("hello client"));
  EXPECT_TRUE(at_client[1].binary);
  EXPECT_EQ(at_client[1].data, (Bytes{0, 0xff}));
}

TEST(SctpAssociation, WireCarriesWebRtcPpids) {
  SctpPair pair;
  std::vector<DataChunk> sent;
  pair.on_packet = [&](const Bytes& packet, bool from_client) {
    if (!from_client) return;
    for (auto& chunk : data_chunks(packet)) sent.push_back(std::move(chunk));
  };
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  ASSERT_TRUE(pair.client->send_text(id, "hi"));
  ASSERT_TRUE(pair.client->send_binary(id, Bytes{7}));
  ASSERT_TRUE(pair.client->send_text(id, ""));
  ASSERT_TRUE(pair.client->send_binary(id, Bytes{}));
  ASSERT_TRUE(pair.drive([&] { return pair.server.events_of<ChannelMessage>().size() == 4; }));

  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].ppid, PPID_DCEP);
  EXPECT_EQ(sent[0].payload, build_dcep_open({ChannelType::Reliable, 0, 0, "chat", ""}));
  EXPECT_EQ(sent[1].ppid, PPID_STRING);
  EXPECT_EQ(sent[1].payload, text_bytes("hi"));
  EXPECT_EQ(sent[2].ppid, PPID_BINARY);
  EXPECT_EQ(sent[3].ppid, PPID_STRING_EMPTY);
  EXPECT_EQ(sent[3].payload, (Bytes{0}));
  EXPECT_EQ(sent[4].ppid, PPID_BINARY_EMPTY);
  EXPECT_EQ(sent[4].payload, (Bytes{0}));
  for (const auto& chunk : sent) EXPECT_EQ(chunk.stream, id);
}

TEST(SctpAssociation, EmptyMessagesArriveEmpty) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  ASSERT_TRUE(pair.client->send_text(id, ""));
  ASSERT_TRUE(pair.client->send_binary(id, Bytes{}));
  ASSERT_TRUE(pair.server->send_text(id, ""));
  ASSERT_TRUE(pair.drive([&] {
    return pair.server.events_of<ChannelMessage>().size() == 2 &&
           pair.client.events_of<ChannelMessage>().size() == 1;
  }));
  auto at_server = pair.server.events_of<ChannelMessage>();
  EXPECT_FALSE(at_server[0].binary);
  EXPECT_TRUE(at_server[0].data.empty());
  EXPECT_TRUE(at_server[1].binary);
  EXPECT_TRUE(at_server[1].data.empty());
  auto at_client = pair.client.events_of<ChannelMessage>();
  EXPECT_FALSE(at_client[0].binary);
  EXPECT_TRUE(at_client[0].data.empty());
}

TEST(SctpAssociation, LargeMessagesBothWaysInSmallPackets) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  const Bytes big = pattern(200 * 1024, 3);
  const Bytes largest = pattern(MAX_MESSAGE_SIZE, 9);
  ASSERT_TRUE(pair.client->send_binary(id, big));
  ASSERT_TRUE(pair.server->send_binary(id, largest));
  ASSERT_TRUE(pair.drive([&] {
    return pair.server.events_of<ChannelMessage>().size() == 1 &&
           pair.client.events_of<ChannelMessage>().size() == 1;
  }));
  EXPECT_EQ(pair.server.events_of<ChannelMessage>()[0].data, big);
  EXPECT_EQ(pair.client.events_of<ChannelMessage>()[0].data, largest);
  EXPECT_LE(pair.largest_packet, MAX_PACKET_SIZE);
  // Fragments fill the packets: the limit is not far below what the MTU allows.
  EXPECT_GT(pair.largest_packet, MAX_PACKET_SIZE - 64);
  std::printf("largest SCTP packet: %zu bytes, %zu packets\n", pair.largest_packet, pair.packets);
}

TEST(SctpAssociation, LossAndReorderingStillDeliverEverythingInOrder) {
  SctpPair pair(7);
  pair.loss = 0.2;
  pair.reorder = true;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  std::vector<Bytes> to_server;
  std::vector<Bytes> to_client;
  for (uint8_t i = 0; i < 30; ++i) {
    const size_t size = i % 10 == 9 ? 200 * 1024 : 1 + i * 997;
    to_server.push_back(pattern(size, i));
    to_client.push_back(pattern(size / 2 + 1, static_cast<uint8_t>(i + 100)));
    ASSERT_TRUE(pair.client->send_binary(id, to_server.back()));
    ASSERT_TRUE(pair.server->send_binary(id, to_client.back()));
  }
  ASSERT_TRUE(pair.drive(
      [&] {
        return pair.server.events_of<ChannelMessage>().size() == to_server.size() &&
               pair.client.events_of<ChannelMessage>().size() == to_client.size();
      },
      std::chrono::minutes(10)));
  auto at_server = pair.server.events_of<ChannelMessage>();
  auto at_client = pair.client.events_of<ChannelMessage>();
  for (size_t i = 0; i < to_server.size(); ++i) {
    EXPECT_EQ(at_server[i].data, to_server[i]) << i;
    EXPECT_EQ(at_client[i].data, to_client[i]) << i;
  }
  EXPECT_FALSE(pair.client.is_lost());
  EXPECT_FALSE(pair.server.is_lost());
}

TEST(SctpAssociation, UnorderedChannelDeliversEverything) {
  SctpPair pair(3);
  pair.reorder = true;
  ASSERT_TRUE(pair.connect());
  ChannelOptions unordered;
  unordered.type = ChannelType::ReliableUnordered;
  auto id = pair.client->open_channel("unordered", unordered);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelOpened>().empty(); }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair.client->send_text(*id, std::to_string(i)));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair.server->send_text(*id, std::to_string(i)));
  ASSERT_TRUE(pair.drive([&] {
    return pair.server.events_of<ChannelMessage>().size() == 20 &&
           pair.client.events_of<ChannelMessage>().size() == 20;
  }));
  for (auto* side : {&pair.server, &pair.client}) {
    std::vector<std::string> texts;
    for (auto& message : side->events_of<ChannelMessage>()) {
      texts.emplace_back(message.data.begin(), message.data.end());
    }
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
  }
}

TEST(SctpAssociation, SendFailures) {
  SctpPair pair;
  EXPECT_EQ(pair.client->send_text(0, "early").error(), ChannelError::NotEstablished);
  EXPECT_EQ(pair.client->open_channel("early").error(), ChannelError::NotEstablished);
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(pair.client->send_text(0, "nobody").error(), ChannelError::UnknownChannel);
  EXPECT_EQ(pair.client->close_channel(0).error(), ChannelError::UnknownChannel);
  const uint16_t id = open_chat(pair);
  EXPECT_EQ(pair.client->send_binary(id, Bytes(MAX_MESSAGE_SIZE + 1)).error(),
            ChannelError::TooLarge);
  EXPECT_EQ(pair.server->send_text(id, std::string(MAX_MESSAGE_SIZE + 1, 'x')).error(),
            ChannelError::TooLarge);
  EXPECT_EQ(pair.server->send_text(id + 1, "wrong stream").error(), ChannelError::UnknownChannel);
  ASSERT_TRUE(pair.client->send_text(id, "still fine"));
}

TEST(SctpAssociation, FullSendBufferRefusesThenRecovers) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  const Bytes chunk = pattern(MAX_MESSAGE_SIZE, 1);
  size_t accepted = 0;
  std::expected<void, ChannelError> sent;
  while ((sent = pair.client->send_binary(id, chunk)) && accepted < 100) ++accepted;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ChannelError::WouldBlock);
  EXPECT_GE(accepted, 1u);
  ASSERT_TRUE(
      pair.drive([&] { return pair.server.events_of<ChannelMessage>().size() == accepted; }));
  EXPECT_TRUE(pair.client->send_binary(id, chunk));
  std::printf("send buffer took %zu messages of %zu bytes\n", accepted, MAX_MESSAGE_SIZE);
}

TEST(SctpAssociation, ClosingChannelResetsBothDirections) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  ASSERT_TRUE(pair.client->close_channel(id));
  EXPECT_FALSE(pair.client->is_channel_open(id));
  EXPECT_EQ(pair.client->send_text(id, "late").error(), ChannelError::ChannelNotOpen);
  EXPECT_EQ(pair.client->close_channel(id).error(), ChannelError::ChannelNotOpen);
  ASSERT_TRUE(pair.drive([&] {
    return !pair.server.events_of<ChannelClosed>().empty() &&
           !pair.client.events_of<ChannelClosed>().empty();
  }));
  EXPECT_EQ(pair.server.events_of<ChannelClosed>()[0].id, id);
  EXPECT_EQ(pair.client.events_of<ChannelClosed>()[0].id, id);
  EXPECT_EQ(pair.server->send_text(id, "gone").error(), ChannelError::UnknownChannel);
  EXPECT_EQ(pair.client->send_text(id, "gone").error(), ChannelError::UnknownChannel);

  // The stream is free again and carries a new channel.
  EXPECT_EQ(pair.client->open_channel("again").value_or(0xFFFF), id);
  ASSERT_TRUE(pair.drive([&] { return pair.server.events_of<ChannelOpened>().size() == 2; }));
  ASSERT_TRUE(pair.client->send_text(id, "new"));
  ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelMessage>().empty(); }));
  EXPECT_EQ(pair.server.events_of<ChannelMessage>()[0].data, text_bytes("new"));
}

TEST(SctpAssociation, ServerClosesTwoChannelsAtOnce) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t first = open_chat(pair, "one");
  auto second = pair.client->open_channel("two");
  ASSERT_TRUE(second);
  ASSERT_TRUE(pair.drive([&] { return pair.server.events_of<ChannelOpened>().size() == 2; }));
  ASSERT_TRUE(pair.server->close_channel(first));
  ASSERT_TRUE(pair.server->close_channel(*second));
  ASSERT_TRUE(pair.drive([&] {
    return pair.server.events_of<ChannelClosed>().size() == 2 &&
           pair.client.events_of<ChannelClosed>().size() == 2;
  }));
}

TEST(SctpAssociation, AbortReachesPeer) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  pair.client->close();
  EXPECT_EQ(pair.client->send_text(id, "after").error(), ChannelError::NotEstablished);
  EXPECT_FALSE(pair.client->poll_timeout());
  ASSERT_TRUE(pair.drive([&] { return pair.server.is_lost(); }));
  EXPECT_FALSE(pair.server->is_established());
  EXPECT_EQ(pair.server->send_text(id, "after").error(), ChannelError::NotEstablished);
}

TEST(SctpAssociation, NoPeerMeansNoUpButRetries) {
  auto lonely = SctpAssociation::create({.role = DtlsRole::Server}, fake_now());
  ASSERT_TRUE(lonely);
  size_t inits = 0;
  for (int i = 0; i < 200; ++i) {
    while ((*lonely)->poll_packet()) ++inits;
    auto wake = (*lonely)->poll_timeout();
    if (!wake) break;
    fake_now() = std::max(fake_now(), *wake);
    (*lonely)->handle_timeout(fake_now());
  }
  EXPECT_GT(inits, 1u);
  EXPECT_FALSE((*lonely)->is_established());
}

TEST(SctpAssociation, GarbageIsDropped) {
  SctpPair pair(11);
  SeededRandom random(99);
  auto feed_garbage = [&](SctpAssociation& target) {
    for (int i = 0; i < 2000; ++i) {
      Bytes junk(random.uniform(1500));
      random.fill(junk);
      target.handle_packet(fake_now(), junk);
    }
  };
  feed_garbage(*pair.server.association);
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);

  // Real packets with bytes changed, some with the checksum made right again, so that
  // usrsctp's chunk parsers see them.
  std::vector<Bytes> captured;
  pair.on_packet = [&](const Bytes& packet, bool) { captured.push_back(packet); };
  ASSERT_TRUE(pair.client->send_binary(id, pattern(5000, 1)));
  ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelMessage>().empty(); }));
  pair.on_packet = nullptr;
  ASSERT_FALSE(captured.empty());
  feed_garbage(*pair.server.association);
  feed_garbage(*pair.client.association);
  for (int i = 0; i < 2000; ++i) {
    Bytes packet = captured[random.uniform(static_cast<uint32_t>(captured.size()))];
    // Keep the ports and the verification tag: chunks beyond them are what is under test.
    if (packet.size() <= 12) continue;
    for (int flips = 0; flips < 3; ++flips) {
      packet[12 + random.uniform(static_cast<uint32_t>(packet.size() - 12))] ^=
          static_cast<uint8_t>(1 + random.uniform(255));
    }
    packet.resize(12 + random.uniform(static_cast<uint32_t>(packet.size() - 11)));
    if (i % 2 == 0) {
      std::memset(packet.data() + 8, 0, 4);
      const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
      std::memcpy(packet.data() + 8, &crc, 4);
    }
    SctpPair::Side& target = i % 3 == 0 ? pair.client : pair.server;
    target->handle_packet(fake_now(), packet);
    while (target->poll_packet()) {
    }
  }
  // A changed packet may legitimately have ended the association (an ABORT with the right
  // tag); a fresh pair must work all the same.
  pair.drive([] { return false; }, std::chrono::seconds(5));
  SctpPair fresh;
  ASSERT_TRUE(fresh.connect());
  const uint16_t fresh_id = open_chat(fresh);
  ASSERT_TRUE(fresh.client->send_text(fresh_id, "after the garbage"));
  ASSERT_TRUE(fresh.drive([&] { return !fresh.server.events_of<ChannelMessage>().empty(); }));
}

TEST(SctpAssociation, RandomGarbageLeavesAssociationWorking) {
  SctpPair pair(5);
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  SeededRandom random(5);
  for (int i = 0; i < 5000; ++i) {
    Bytes junk(random.uniform(1500));
    random.fill(junk);
    pair.server->handle_packet(fake_now(), junk);
  }
  ASSERT_TRUE(pair.client->send_text(id, "still here"));
  ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelMessage>().empty(); }));
  EXPECT_FALSE(pair.server.is_lost());
}

uint32_t established_in_usrsctp() {
  sctpstat stats{};
  usrsctp_get_stat(&stats);
  return stats.sctps_currestab;
}

TEST(SctpAssociation, ManyAssociationsCreatedAndDestroyedLeaveNothing) {
  const size_t live_before = SctpAssociation::live_count();
  const uint32_t established_before = established_in_usrsctp();
  for (int i = 0; i < 200; ++i) {
    SctpPair pair(static_cast<uint64_t>(i));
    ASSERT_TRUE(pair.connect());
    if (i % 2 == 0) {
      const uint16_t id = open_chat(pair);
      ASSERT_TRUE(pair.client->send_text(id, "bye"));
      ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelMessage>().empty(); }));
    }
    EXPECT_EQ(established_in_usrsctp(), established_before + 2);
    if (i % 3 == 0) {
      // Destroyed while packets for it are still queued, and before the peer is.
      pair.client.association.reset();
      pair.pump();
    }
  }
  EXPECT_EQ(SctpAssociation::live_count(), live_before);
  EXPECT_EQ(established_in_usrsctp(), established_before);
  for (int i = 0; i < 200; ++i) {
    auto unconnected = SctpAssociation::create({.role = DtlsRole::Client}, fake_now());
    ASSERT_TRUE(unconnected);
  }
  EXPECT_EQ(SctpAssociation::live_count(), live_before);
}

TEST(SctpAssociation, PartialReliabilityGivesUpOnLostMessages) {
  SctpPair pair(21);
  ASSERT_TRUE(pair.connect());
  ChannelOptions no_retransmits;
  no_retransmits.type = ChannelType::PartialReliableRexmit;
  no_retransmits.reliability = 0;
  auto id = pair.client->open_channel("lossy", no_retransmits);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelOpened>().empty(); }));
  pair.loss = 0.3;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pair.client->send_binary(*id, pattern(100, static_cast<uint8_t>(i))));
  }
  pair.drive([] { return false; }, std::chrono::seconds(30));
  pair.loss = 0;
  ASSERT_TRUE(pair.client->send_text(*id, "last"));
  ASSERT_TRUE(pair.drive([&] {
    auto messages = pair.server.events_of<ChannelMessage>();
    return !messages.empty() && messages.back().data == text_bytes("last");
  }));
  const size_t delivered = pair.server.events_of<ChannelMessage>().size() - 1;
  EXPECT_LT(delivered, 100u);
  EXPECT_GT(delivered, 0u);
  EXPECT_FALSE(pair.client.is_lost());
}

TEST(SctpAssociation, PartialReliabilityNeverDeliversMangledLargeMessages) {
  SctpPair pair(8);
  ASSERT_TRUE(pair.connect());
  ChannelOptions no_retransmits;
  no_retransmits.type = ChannelType::PartialReliableRexmit;
  auto id = pair.client->open_channel("lossy", no_retransmits);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pair.drive([&] { return !pair.server.events_of<ChannelOpened>().empty(); }));
  pair.loss = 0.003;
  std::vector<Bytes> sent;
  for (uint8_t i = 0; i < 12; ++i) {
    sent.push_back(pattern(MAX_MESSAGE_SIZE - i * 1000, i));
    auto result = pair.client->send_binary(*id, sent.back());
    if (!result) {
      ASSERT_EQ(result.error(), ChannelError::WouldBlock);
      sent.pop_back();
      pair.drive([] { return false; }, std::chrono::seconds(5));
    }
  }
  pair.drive([] { return false; }, std::chrono::seconds(60));
  for (const auto& message : pair.server.events_of<ChannelMessage>()) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), message.data), sent.end())
        << "message of " << message.data.size() << " bytes matches nothing sent";
  }
  const size_t delivered = pair.server.events_of<ChannelMessage>().size();
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, sent.size());
}

TEST(SctpAssociation, MessagesSentBeforeTheAckFollowTheOpen) {
  SctpPair pair(4);
  pair.reorder = true;
  ASSERT_TRUE(pair.connect());
  auto id = pair.client->open_channel("eager");
  ASSERT_TRUE(id);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pair.client->send_text(*id, std::to_string(i)));
  ASSERT_TRUE(pair.drive([&] { return pair.server.events_of<ChannelMessage>().size() == 5; }));
  ASSERT_TRUE(std::holds_alternative<ChannelOpened>(pair.server.events[1]));
  for (int i = 0; i < 5; ++i) {
    const auto& message = std::get<ChannelMessage>(pair.server.events[2 + i]);
    EXPECT_EQ(message.data, text_bytes(std::to_string(i)));
  }
}

TEST(SctpAssociation, ManyAssociationsTickingTogetherDoNotSpeedUpTimers) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  std::vector<std::unique_ptr<SctpAssociation>> bystanders;
  for (int i = 0; i < 5; ++i) {
    bystanders.push_back(*SctpAssociation::create({.role = DtlsRole::Client}, fake_now()));
  }

  ASSERT_TRUE(pair.client->send_text(id, "lost once"));
  const auto lost = pair.client->poll_packet();
  ASSERT_TRUE(lost);
  ASSERT_FALSE(data_chunks(*lost).empty());
  const Instant sent_at = fake_now();
  std::optional<Instant> resent_at;
  while (!resent_at && fake_now() - sent_at < std::chrono::seconds(5)) {
    fake_now() += std::chrono::milliseconds(10);
    for (auto& bystander : bystanders) {
      bystander->handle_timeout(fake_now());
      while (bystander->poll_packet()) {
      }
    }
    pair.client->handle_timeout(fake_now());
    pair.server->handle_timeout(fake_now());
    while (auto packet = pair.client->poll_packet()) {
      if (!data_chunks(*packet).empty()) resent_at = fake_now();
    }
  }
  ASSERT_TRUE(resent_at);
  // One retransmission timeout of RFC 9260's RTO.Min = 1 s, measured on the fake clock.
  EXPECT_GE(*resent_at - sent_at, std::chrono::milliseconds(1000));
  EXPECT_LT(*resent_at - sent_at, std::chrono::milliseconds(1100));
}

TEST(SctpAssociation, OtherPortsAndPeerMessageLimit) {
  SctpConfig client{.role = DtlsRole::Client, .local_port = 5000, .remote_port = 6000};
  client.remote_max_message_size = 1000;
  SctpConfig server{.role = DtlsRole::Server, .local_port = 6000, .remote_port = 5000};
  server.remote_max_message_size = 0;
  SctpPair pair(2, client, server);
  ASSERT_TRUE(pair.connect());
  const uint16_t id = open_chat(pair);
  EXPECT_TRUE(pair.client->send_binary(id, Bytes(1000)));
  EXPECT_EQ(pair.client->send_binary(id, Bytes(1001)).error(), ChannelError::TooLarge);
  EXPECT_TRUE(pair.server->send_binary(id, Bytes(MAX_MESSAGE_SIZE)));
  EXPECT_EQ(pair.server->send_binary(id, Bytes(MAX_MESSAGE_SIZE + 1)).error(),
            ChannelError::TooLarge);
}

}  // namespace
}  // namespace vorn::engine::sctp
