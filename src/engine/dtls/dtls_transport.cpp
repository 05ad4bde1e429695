#include "engine/dtls/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

namespace vorn::engine::dtls {

namespace {

constexpr char CIPHER_LIST[] = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
constexpr char GROUPS[] = "P-256";
constexpr char SRTP_PROFILES[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr char SRTP_EXPORTER_LABEL[] = "EXTRACTOR-dtls_srtp";
// OpenSSL leaves the AEAD expansion of the encrypted Finished (explicit nonce and tag, 24 bytes
// with AES-GCM) out of its datagram sizing: measured 14 to 24 bytes over the MTU it was given.
constexpr size_t MTU_MARGIN = 40;
constexpr size_t READ_BUFFER = 16384 + 512;

// Any certificate passes the handshake; the fingerprint check after it decides.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// OpenSSL asks for a flight's first wait with 0, and for the next one with the wait that just
// ran out.
unsigned int retransmit_schedule(SSL*, unsigned int previous_us) {
  using std::chrono::microseconds;
  const auto initial = std::chrono::duration_cast<microseconds>(DtlsTransport::INITIAL_RETRANSMIT);
  const auto cap = std::chrono::duration_cast<microseconds>(DtlsTransport::MAX_RETRANSMIT);
  if (previous_us == 0) return static_cast<unsigned int>(initial.count());
  return static_cast<unsigned int>(std::min(microseconds(2 * uint64_t{previous_us}), cap).count());
}

std::string openssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string describe(const char* what, SSL* ssl, int ret) {
  std::string errors = openssl_errors();
  std::string out = what;
  out += ": ";
  if (!errors.empty()) return out + errors;
  return out + "SSL_get_error " + std::to_string(SSL_get_error(ssl, ret));
}

}  // namespace

void DtlsTransport::SslFree::operator()(SSL* s) const { SSL_free(s); }
void DtlsTransport::CtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

DtlsTransport::DtlsTransport(std::shared_ptr<const Certificate> certificate)
    : certificate_(std::move(certificate)), read_buffer_(READ_BUFFER) {}

DtlsTransport::~DtlsTransport() = default;

std::expected<std::unique_ptr<DtlsTransport>, DtlsError> DtlsTransport::create(
    std::shared_ptr<const Certificate> certificate) {
  auto error = [](const char* what) {
    return std::unexpected(DtlsError{std::string(what) + ": " + openssl_errors()});
  };
  ERR_clear_error();
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(std::move(certificate)));
  if (!t->certificate_) return std::unexpected(DtlsError{"no certificate"});

  t->ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = t->ctx_.get();
  if (!ctx) return error("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1)
    return error("protocol version");
  if (SSL_CTX_set_cipher_list(ctx, CIPHER_LIST) != 1) return error("cipher list");
  if (SSL_CTX_set1_groups_list(ctx, GROUPS) != 1) return error("groups");
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, SRTP_PROFILES) != 0) return error("SRTP profiles");
  if (SSL_CTX_use_certificate(ctx, t->certificate_->x509()) != 1) return error("certificate");
  if (SSL_CTX_use_PrivateKey(ctx, t->certificate_->key()) != 1) return error("private key");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     accept_any_certificate);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  t->ssl_.reset(SSL_new(ctx));
  SSL* ssl = t->ssl_.get();
  if (!ssl) return error("SSL_new");
  t->queues_.mtu = MAX_DATAGRAM - MTU_MARGIN;
  BIO* bio = new_datagram_bio(&t->queues_);
  if (!bio) return error("BIO_new");
  SSL_set_bio(ssl, bio, bio);  // the SSL owns it from here
  SSL_set_mtu(ssl, static_cast<long>(MAX_DATAGRAM - MTU_MARGIN));
  DTLS_set_timer_cb(ssl, retransmit_schedule);
  return t;
}

std::expected<void, DtlsError> DtlsTransport::start(Instant now) {
  if (!role_) return std::unexpected(DtlsError{"DTLS role not set"});
  if (state_ != State::New) return {};
  state_ = State::Handshaking;
  if (*role_ == DtlsRole::Client)
    SSL_set_connect_state(ssl_.get());
  else
    SSL_set_accept_state(ssl_.get());
  continue_handshake(now);
  return {};
}

void DtlsTransport::handle_datagram(Instant now, ByteView datagram) {
  if (state_ != State::Handshaking && state_ != State::Connected) return;
  // OpenSSL 3.0 ends the session on a protected record too short to hold its cipher's nonce
  // and tag, and anyone can send one under the peer's address: such a datagram is dropped here,
  // as DTLS drops records that do not authenticate (RFC 6347 §4.1.2.7).
  if (state_ == State::Connected && holds_short_protected_record(datagram)) return;
  queues_.incoming = datagram;
  if (state_ == State::Handshaking) {
    continue_handshake(now);
  } else {
    read_application_data();
    if (state_ == State::Connected) update_timer(now);
  }
  queues_.incoming = {};
}

void DtlsTransport::continue_handshake(Instant now) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    update_timer(now);
    on_handshake_done();
    // Records that came with the peer's last flight wait inside OpenSSL.
    if (state_ == State::Connected) read_application_data();
    return;
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    update_timer(now);
    return;
  }
  fail(describe("handshake", ssl_.get(), r));
}

void DtlsTransport::update_timer(Instant now) {
  timeval left{};
  if (DTLSv1_get_timeout(ssl_.get(), &left) != 1) {
    retransmit_at_.reset();
    return;
  }
  retransmit_at_ = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

void DtlsTransport::handle_timeout(Instant now) {
  if (state_ != State::Handshaking && state_ != State::Connected) return;
  if (!retransmit_at_ || now < *retransmit_at_) return;
  ERR_clear_error();
  // 1: a flight went out again; 0: OpenSSL's clock says nothing is due yet; -1: given up.
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
    fail(describe("retransmission", ssl_.get(), -1));
    return;
  }
  update_timer(now);
}

namespace {

// The shortest record body the session's cipher can produce: AES-GCM an 8-byte explicit nonce
// and a 16-byte tag, ChaCha20-Poly1305 the tag; CBC an IV block and the MAC padded to a block.
size_t minimum_protected_length(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return 0;
  if (SSL_CIPHER_is_aead(cipher)) return SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305 ? 16 : 24;
  const EVP_MD* mac = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  const size_t mac_size = mac ? static_cast<size_t>(EVP_MD_get_size(mac)) : 0;
  return 16 + (mac_size + 1 + 15) / 16 * 16;
}

}  // namespace

bool DtlsTransport::holds_short_protected_record(ByteView datagram) const {
  constexpr size_t HEADER = 13;  // type, version, epoch, sequence number, length
  for (size_t at = 0; at + HEADER <= datagram.size();) {
    const uint16_t epoch = static_cast<uint16_t>((datagram[at + 3] << 8) | datagram[at + 4]);
    const size_t length = static_cast<size_t>((datagram[at + 11] << 8) | datagram[at + 12]);
    if (epoch != 0 && length < minimum_protected_length_) return true;
    at += HEADER + length;
  }
  return false;
}

void DtlsTransport::on_handshake_done() {
  // A peer we refuse must not see our last flight complete its handshake.
  auto refuse = [this](std::string detail) {
    queues_.outgoing.clear();
    fail(std::move(detail));
  };
  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  if (!peer) return refuse("no peer certificate");
  if (!remote_fingerprint_) return refuse("no a=fingerprint before dtls");
  if (sha256_fingerprint(peer) != *remote_fingerprint_)
    return refuse("remote fingerprint no match");

  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_.get());
  if (!selected) return fail("no SRTP profile negotiated");
  srtp::SrtpProfile profile;
  if (selected->id == SRTP_AEAD_AES_128_GCM)
    profile = srtp::SrtpProfile::AeadAes128Gcm;
  else if (selected->id == SRTP_AES128_CM_SHA1_80)
    profile = srtp::SrtpProfile::Aes128CmHmacSha1_80;
  else
    return fail("unexpected SRTP profile");

  // RFC 5764 §4.2: client key, server key, client salt, server salt.
  const size_t key_len = srtp::MASTER_KEY_LEN;
  const size_t salt_len = srtp::master_salt_len(profile);
  Bytes material(2 * (key_len + salt_len));
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(),
                                 SRTP_EXPORTER_LABEL, sizeof SRTP_EXPORTER_LABEL - 1, nullptr, 0,
                                 0) != 1)
    return fail("keying material export: " + openssl_errors());
  auto part = [&](size_t at, size_t len) {
    return Bytes(material.begin() + static_cast<ptrdiff_t>(at),
                 material.begin() + static_cast<ptrdiff_t>(at + len));
  };
  Bytes client_key = part(0, key_len), server_key = part(key_len, key_len);
  Bytes client_salt = part(2 * key_len, salt_len);
  Bytes server_salt = part(2 * key_len + salt_len, salt_len);
  OPENSSL_cleanse(material.data(), material.size());

  DtlsConnected connected{profile, {}, {}, {}, {}};
  if (*role_ == DtlsRole::Client) {
    connected.local_master_key = std::move(client_key);
    connected.local_master_salt = std::move(client_salt);
    connected.remote_master_key = std::move(server_key);
    connected.remote_master_salt = std::move(server_salt);
  } else {
    connected.local_master_key = std::move(server_key);
    connected.local_master_salt = std::move(server_salt);
    connected.remote_master_key = std::move(client_key);
    connected.remote_master_salt = std::move(client_salt);
  }
  state_ = State::Connected;
  minimum_protected_length_ = minimum_protected_length(ssl_.get());
  events_.push_back(std::move(connected));
}

void DtlsTransport::read_application_data() {
  while (state_ == State::Connected) {
    ERR_clear_error();
    const int r = SSL_read(ssl_.get(), read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (r > 0) {
      events_.push_back(DtlsApplicationData{
          Bytes(read_buffer_.begin(), read_buffer_.begin() + r)});
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
      retransmit_at_.reset();
      events_.push_back(DtlsClosed{});
      return;
    }
    fail(describe("read", ssl_.get(), r));
  }
}

std::expected<void, DtlsError> DtlsTransport::send_application_data(ByteView data) {
  if (state_ != State::Connected) return std::unexpected(DtlsError{"not connected"});
  if (data.empty()) return {};
  ERR_clear_error();
  const int r = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (r != static_cast<int>(data.size()))
    return std::unexpected(DtlsError{describe("write", ssl_.get(), r)});
  return {};
}

void DtlsTransport::close() {
  if (state_ == State::Connected || state_ == State::Handshaking) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  if (state_ != State::Failed) state_ = State::Closed;
  retransmit_at_.reset();
}

void DtlsTransport::fail(std::string detail) {
  state_ = State::Failed;
  retransmit_at_.reset();
  events_.push_back(DtlsFailed{DtlsError{std::move(detail)}});
}

std::optional<Bytes> DtlsTransport::poll_datagram() {
  if (queues_.outgoing.empty()) return std::nullopt;
  Bytes out = std::move(queues_.outgoing.front());
  queues_.outgoing.pop_front();
  return out;
}

std::optional<DtlsEvent> DtlsTransport::poll_event() {
  if (events_.empty()) return std::nullopt;
  DtlsEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

std::optional<Instant> DtlsTransport::poll_timeout() const { return retransmit_at_; }

}  // namespace vorn::engine::dtls
