#pragma once
// An OpenSSL BIO that keeps datagram boundaries, which a memory BIO does not: every write is one
// outgoing datagram, every read hands out at most the one incoming datagram set by the caller.
// Used only by DtlsTransport; all calls happen on the thread that drives the transport.
#include <cstddef>
#include <deque>

#include "engine/core/bytes.h"

typedef struct bio_st BIO;

namespace vorn::engine::dtls {

// The queues and the one BIO over them know each other, so either may go first: queues that go
// first detach the BIO (libssl still calls into it while it frees the SSL), and a BIO that goes
// first is forgotten by the queues.
struct DatagramQueues {
  DatagramQueues() = default;
  DatagramQueues(const DatagramQueues&) = delete;
  DatagramQueues& operator=(const DatagramQueues&) = delete;
  ~DatagramQueues();

  ByteView incoming;             // not yet read by OpenSSL; empty once read
  std::deque<Bytes> outgoing;    // written by OpenSSL, oldest first
  size_t mtu = 0;                // answered to BIO_CTRL_DGRAM_QUERY_MTU
  BIO* bio = nullptr;            // the BIO over these queues while it exists
};

// A new BIO over `queues`, which have no BIO yet. Null only when OpenSSL cannot allocate. A BIO
// whose queues are gone writes and reads nothing and answers every query with 0.
BIO* new_datagram_bio(DatagramQueues* queues);

}  // namespace vorn::engine::dtls
