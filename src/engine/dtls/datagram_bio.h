#pragma once
// An OpenSSL BIO that keeps datagram boundaries, which a memory BIO does not: every write is one
// outgoing datagram, every read hands out at most the one incoming datagram set by the caller.
// Used only by DtlsTransport; all calls happen on the thread that drives the transport.
#include <cstddef>
#include <deque>

#include "engine/core/bytes.h"

typedef struct bio_st BIO;

namespace vorn::engine::dtls {

struct DatagramQueues {
  ByteView incoming;             // not yet read by OpenSSL; empty once read
  std::deque<Bytes> outgoing;    // written by OpenSSL, oldest first
  size_t mtu = 0;                // answered to BIO_CTRL_DGRAM_QUERY_MTU
};

// A new BIO over `queues`, which must outlive it. Null only when OpenSSL cannot allocate.
BIO* new_datagram_bio(DatagramQueues* queues);

}  // namespace vorn::engine::dtls
