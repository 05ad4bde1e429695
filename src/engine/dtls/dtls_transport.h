#pragma once
// DTLS 1.2 for one peer connection (RFC 6347) with the DTLS-SRTP extension (RFC 5764), sans-IO
// over OpenSSL.
//
// Feed it the DTLS records that ICE received (handle_datagram) and the time (handle_timeout);
// take what it produced with poll_datagram and poll_event until they return nothing, then sleep
// until poll_timeout. All calls on one thread. Datagrams it produces never exceed MAX_DATAGRAM
// bytes.
//
// OpenSSL owns the retransmission timer and runs it on the wall clock (gettimeofday): our
// DTLS_set_timer_cb gives the schedule, and after every call into OpenSSL the remaining time
// of DTLSv1_get_timeout is converted once into a deadline on the caller's clock. OpenSSL
// decides at that deadline (DTLSv1_handle_timeout) whether a flight is due.
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/core/bytes.h"
#include "engine/core/time.h"
#include "engine/dtls/certificate.h"
#include "engine/dtls/datagram_bio.h"
#include "engine/srtp/srtp_profile.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::engine::dtls {


struct DtlsError {
  // What failed, e.g. "remote fingerprint no match", or "handshake: " and OpenSSL's reason.
  std::string detail;
  std::string debug() const { return "Dtls(\"" + detail + "\")"; }
  friend bool operator==(const DtlsError&, const DtlsError&) = default;
};

// The SRTP master keys and salts of both directions (RFC 5764 §4.2): local protects what we
// send, remote unprotects what we receive. The client's write keys are the client's local keys.
struct DtlsConnected {
  srtp::SrtpProfile srtp_profile;
  Bytes local_master_key;
  Bytes local_master_salt;
  Bytes remote_master_key;
  Bytes remote_master_salt;
};
struct DtlsApplicationData {
  Bytes data;  // one SCTP packet
};
struct DtlsClosed {};  // the peer sent close_notify
struct DtlsFailed {
  DtlsError error;
};
using DtlsEvent = std::variant<DtlsConnected, DtlsApplicationData, DtlsClosed, DtlsFailed>;

class DtlsTransport {
 public:
  static constexpr size_t MAX_DATAGRAM = 1150;
  // The retransmission schedule: a flight's first wait, doubled after every time-out up to the
  // cap. OpenSSL gives the handshake up at the time-out after its twelfth retransmission,
  // 271 s after the flight first went out.
  static constexpr Duration INITIAL_RETRANSMIT = std::chrono::seconds(1);
  static constexpr Duration MAX_RETRANSMIT = std::chrono::seconds(30);

  enum class State : uint8_t { New, Handshaking, Connected, Closed, Failed };

  // Fails only when OpenSSL cannot build the context (allocation, or a setting it refuses).
  static std::expected<std::unique_ptr<DtlsTransport>, DtlsError> create(
      std::shared_ptr<const Certificate> certificate);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Before start(); settled by the SDP exchange.
  void set_role(DtlsRole role) { role_ = role; }
  std::optional<DtlsRole> role() const { return role_; }
  // From the remote description's a=fingerprint (sha-256); checked when the handshake completes,
  // so it may be set or replaced until then.
  void set_remote_fingerprint(std::optional<Sha256Fingerprint> fingerprint) {
    remote_fingerprint_ = fingerprint;
  }

  // Once the role is set: the client sends its ClientHello, the server waits for one.
  // Without a role, an error and nothing changes.
  std::expected<void, DtlsError> start(Instant now);
  // One received datagram holding one or more DTLS records. Before start() it is dropped.
  void handle_datagram(Instant now, ByteView datagram);
  void handle_timeout(Instant now);
  // Once connected: one SCTP packet as one DTLS record.
  std::expected<void, DtlsError> send_application_data(ByteView data);
  // Sends close_notify; the transport then refuses application data.
  void close();

  std::optional<Bytes> poll_datagram();
  std::optional<DtlsEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  State state() const { return state_; }
  bool is_connected() const { return state_ == State::Connected; }

 private:
  bool holds_short_protected_record(ByteView datagram) const;
  struct SslFree { void operator()(SSL* s) const; };
  struct CtxFree { void operator()(SSL_CTX* c) const; };

  explicit DtlsTransport(std::shared_ptr<const Certificate> certificate);
  // After every call into OpenSSL: our deadline from what is left on OpenSSL's timer.
  void update_timer(Instant now);
  void continue_handshake(Instant now);
  void on_handshake_done();
  void read_application_data();
  void fail(std::string detail);

  std::shared_ptr<const Certificate> certificate_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  // Before ssl_, so that the SSL, whose free still calls into the BIO over the queues, goes
  // first.
  DatagramQueues queues_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::deque<DtlsEvent> events_;
  std::optional<DtlsRole> role_;
  std::optional<Sha256Fingerprint> remote_fingerprint_;
  State state_ = State::New;
  std::optional<Instant> retransmit_at_;
  Bytes read_buffer_;
  // Once connected: records of a later epoch shorter than this are dropped unread.
  size_t minimum_protected_length_ = 0;
};

}  // namespace vorn::engine::dtls
