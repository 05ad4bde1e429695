/*
 * Puts an OpenSSL BIO over a DatagramQueues, so that libssl exchanges whole datagrams with memory
 * instead of a socket. new_datagram_bio links the two both ways. The callbacks reach the queues
 * through the BIO's data pointer, and a null pointer there means the queues are gone.
 */
#include "engine/dtls/datagram_bio.h"

#include <openssl/bio.h>

#include <algorithm>

namespace vorn::engine::dtls {

namespace {

DatagramQueues* queues_of(BIO* bio) { return static_cast<DatagramQueues*>(BIO_get_data(bio)); }

// Appends a copy of the bytes as one entry, so a single write never merges with its neighbour, and
// it never asks for a retry because the deque has no limit here.
int datagram_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  DatagramQueues* q = queues_of(bio);
  if (!q || len < 0) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  q->outgoing.emplace_back(bytes, bytes + len);
  return len;
}

int datagram_read(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  DatagramQueues* q = queues_of(bio);
  if (!q || len < 0) return -1;
  if (q->incoming.empty()) {
    // The retry flag turns this -1 into SSL_ERROR_WANT_READ; without it libssl would take an empty
    // queue for a broken transport.
    BIO_set_retry_read(bio);
    return -1;
  }
  // A datagram larger than the reader's buffer is truncated, as a UDP socket would do.
  const size_t n = std::min(q->incoming.size(), static_cast<size_t>(len));
  std::copy_n(q->incoming.begin(), n, reinterpret_cast<uint8_t*>(out));
  // The whole view goes, even when the copy was cut short, so the next read cannot return the tail
  // as if it were a new datagram.
  q->incoming = {};
  return static_cast<int>(n);
}

long datagram_ctrl(BIO* bio, int cmd, long num, void*) {
  DatagramQueues* q = queues_of(bio);
  if (!q) return 0;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(q->incoming.size());
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(q->mtu);
    case BIO_CTRL_DGRAM_SET_MTU:
      q->mtu = static_cast<size_t>(num);
      return num;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // the MTU we are told is already the UDP payload size
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
      return 0;
    case BIO_CTRL_DGRAM_SET_CONNECTED:
    case BIO_CTRL_DGRAM_SET_PEER:
      return 1;
    case BIO_CTRL_DGRAM_GET_PEER:
      return 0;  // ICE owns the addresses
    default:
      return 0;
  }
}

int datagram_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int datagram_destroy(BIO* bio) {
  // Clearing the back pointer keeps ~DatagramQueues from touching a BIO that has already been
  // freed.
  if (DatagramQueues* q = queues_of(bio)) q->bio = nullptr;
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* make_method() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn datagram");
  if (!m) return nullptr;
  BIO_meth_set_write(m, datagram_write);
  BIO_meth_set_read(m, datagram_read);
  BIO_meth_set_ctrl(m, datagram_ctrl);
  BIO_meth_set_create(m, datagram_create);
  BIO_meth_set_destroy(m, datagram_destroy);
  return m;
}

}  // namespace

DatagramQueues::~DatagramQueues() {
  if (bio) BIO_set_data(bio, nullptr);
}

BIO* new_datagram_bio(DatagramQueues* queues) {
  // One method for the process, never freed: BIOs of every connection share it.
  static BIO_METHOD* method = make_method();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  BIO_set_data(bio, queues);
  queues->bio = bio;
  return bio;
}

}  // namespace vorn::engine::dtls
