#include "engine/dtls/datagram_bio.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <memory>

namespace vorn::engine::dtls {
namespace {

// During a handshake libssl stacks a buffering BIO over ours, and SSL_free still calls through
// it into ours. Whichever of the queues and the BIO goes first, the other must not reach it:
// a BIO left behind has no queues to write into or read from.
TEST(DatagramBio, QueuesAndBioMayGoInEitherOrder) {
  for (bool queues_first : {true, false}) {
    SCOPED_TRACE(queues_first ? "queues first" : "BIO first");
    auto queues = std::make_unique<DatagramQueues>();
    queues->mtu = 1100;
    BIO* bio = new_datagram_bio(queues.get());
    ASSERT_NE(bio, nullptr);
    BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), bio);
    ASSERT_NE(buffered, nullptr);
    ASSERT_EQ(BIO_write(buffered, "flight", 6), 6);
    ASSERT_EQ(BIO_flush(buffered), 1);
    ASSERT_EQ(queues->outgoing.size(), 1u);

    if (queues_first) {
      queues.reset();
      ASSERT_EQ(BIO_write(buffered, "alert", 5), 5);  // buffered, not yet written
      EXPECT_LE(BIO_flush(buffered), 0);
      char byte = 0;
      EXPECT_LE(BIO_read(bio, &byte, 1), 0);
      EXPECT_EQ(BIO_ctrl_pending(bio), 0u);
      EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 0);
      BIO_free_all(buffered);
    } else {
      BIO_free_all(buffered);
      queues.reset();
    }
  }
}

}  // namespace
}  // namespace vorn::engine::dtls
