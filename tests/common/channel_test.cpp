#include "common/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::common {
namespace {

TEST(Channel, ValuesArriveInOrderAndTheChannelClosesWithTheLastSender) {
  auto [tx, rx] = channel<int>();
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  tx.release();
  ASSERT_TRUE(copy.send(3));
  copy.release();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv(), std::nullopt) << "stays closed";
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  rx.release();
  EXPECT_EQ(value.use_count(), 1) << "queued values are discarded with the receiver";
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1) << "a refused value is dropped";
}

TEST(Channel, AnEmptySenderRefusesEverything) {
  Sender<int> none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.send(1));
  auto [tx, rx] = channel<int>();
  EXPECT_FALSE(none.same_channel(tx));
}

TEST(Channel, TryRecvTellsValueEmptyAndClosedApart) {
  auto [tx, rx] = channel<std::string>();
  std::optional<std::string> out;
  EXPECT_EQ(rx.try_recv(out), TryRecv::Empty);
  EXPECT_FALSE(out);
  ASSERT_TRUE(tx.send("a"));
  EXPECT_EQ(rx.try_recv(out), TryRecv::Value);
  EXPECT_EQ(out, "a");
  ASSERT_TRUE(tx.send("b"));
  tx.release();
  out.reset();
  EXPECT_EQ(rx.try_recv(out), TryRecv::Value) << "values sent before the close still arrive";
  EXPECT_EQ(out, "b");
  out.reset();
  EXPECT_EQ(rx.try_recv(out), TryRecv::Closed);
  EXPECT_FALSE(out);
}

TEST(Channel, SameChannelIsTheIdentityOfTheQueue) {
  auto [a, a_rx] = channel<int>();
  auto [b, b_rx] = channel<int>();
  Sender<int> a_copy = a;
  EXPECT_TRUE(a.same_channel(a_copy));
  EXPECT_FALSE(a.same_channel(b));
  Sender<int> moved = std::move(a_copy);
  EXPECT_TRUE(moved.same_channel(a));
}

TEST(Channel, ABlockedReceiverWakesForAValueAndForTheClose) {
  auto [tx, rx] = channel<int>();
  std::optional<int> first, second;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    first = rx.recv();
    second = rx.recv();
  });
  ASSERT_TRUE(tx.send(5));
  tx.release();
  receiver.join();
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, std::nullopt);
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int PRODUCERS = 8;
  constexpr int EACH = 20000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < EACH; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  tx.release();
  std::vector<int> next(PRODUCERS, 0);
  int received = 0;
  while (auto value = rx.recv()) {
    ASSERT_EQ(value->second, next[static_cast<size_t>(value->first)]) << "producer " << value->first;
    ++next[static_cast<size_t>(value->first)];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, PRODUCERS * EACH);
}

}  // namespace
}  // namespace vorn::common
