#pragma once
// A connection's own DTLS identity: a fresh RSA-2048 key and a self-signed X.509 v3
// certificate, generated for every connection and never reused.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/random.h"
#include "engine/core/transport_types.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace vorn::engine::dtls {


class Certificate {
 public:
  // Key: RSA 2048 bits, exponent 65537. Certificate: version 3, serial = 16 bytes from `random`
  // read as an unsigned big-endian integer, subject = issuer = CN "WebRTC" (UTF8String), valid
  // from unix_now - 3600 s to unix_now + 604800 s, signed with SHA-1 with RSA.
  // The wall-clock time is passed in: the engine reads no clock.
  static Certificate generate(RandomSource& random, int64_t unix_now);

  EVP_PKEY* key() const { return key_.get(); }
  X509* x509() const { return cert_.get(); }
  const Sha256Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  struct KeyFree { void operator()(EVP_PKEY* k) const; };
  struct CertFree { void operator()(X509* c) const; };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  Sha256Fingerprint fingerprint_{};
};

Sha256Fingerprint sha256_fingerprint(X509* cert);

// "AB:CD:..." as SDP's a=fingerprint writes it: 32 bytes, upper-case hex, colon separated.
std::string fingerprint_to_sdp(const Sha256Fingerprint& fp);

}  // namespace vorn::engine::dtls
