#include "engine/dtls/certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::engine::dtls {

namespace {

[[noreturn]] void fail(const char* what) {
  // Only an allocation failure inside OpenSSL gets here; building a connection does not fail.
  std::fprintf(stderr, "certificate generation failed: %s\n", what);
  std::abort();
}

void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

}  // namespace

void Certificate::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void Certificate::CertFree::operator()(X509* c) const { X509_free(c); }

Certificate Certificate::generate(RandomSource& random, int64_t unix_now) {
  Certificate out;

  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (!kctx) fail("EVP_PKEY_CTX_new_from_name");
  check(EVP_PKEY_keygen_init(kctx), "keygen_init");
  check(EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048), "keygen_bits");
  BIGNUM* e = BN_new();
  if (!e) fail("BN_new");
  check(BN_set_word(e, RSA_F4), "BN_set_word");
  check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, e), "keygen_pubexp");
  BN_free(e);
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(kctx, &key), "keygen");
  EVP_PKEY_CTX_free(kctx);
  out.key_.reset(key);

  X509* cert = X509_new();
  if (!cert) fail("X509_new");
  out.cert_.reset(cert);
  check(X509_set_version(cert, 2), "set_version");  // 2 means v3

  uint8_t serial_bytes[16];
  random.fill(serial_bytes);
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  if (!serial) fail("BN_bin2bn");
  ASN1_INTEGER* serial_asn1 = BN_to_ASN1_INTEGER(serial, nullptr);
  BN_free(serial);
  if (!serial_asn1) fail("BN_to_ASN1_INTEGER");
  check(X509_set_serialNumber(cert, serial_asn1), "set_serialNumber");
  ASN1_INTEGER_free(serial_asn1);

  X509_NAME* name = X509_NAME_new();
  if (!name) fail("X509_NAME_new");
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0),
        "add CN");
  // MBSTRING_UTF8 may pick PrintableString for plain ASCII; force UTF8String.
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  data->type = V_ASN1_UTF8STRING;
  check(X509_set_subject_name(cert, name), "set_subject_name");
  check(X509_set_issuer_name(cert, name), "set_issuer_name");
  X509_NAME_free(name);

  time_t now = static_cast<time_t>(unix_now);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, -3600, &now)) fail("notBefore");
  if (!X509_time_adj_ex(X509_getm_notAfter(cert), 0, 604800, &now)) fail("notAfter");
  check(X509_set_pubkey(cert, key), "set_pubkey");
  if (X509_sign(cert, key, EVP_sha1()) <= 0) fail("X509_sign");

  out.fingerprint_ = sha256_fingerprint(cert);
  return out;
}

Sha256Fingerprint sha256_fingerprint(X509* cert) {
  Sha256Fingerprint fp{};
  unsigned len = 0;
  if (X509_digest(cert, EVP_sha256(), fp.data(), &len) != 1 || len != fp.size())
    fail("X509_digest");
  return fp;
}

std::string fingerprint_to_sdp(const Sha256Fingerprint& fp) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(fp.size() * 3);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(HEX[fp[i] >> 4]);
    s.push_back(HEX[fp[i] & 15]);
  }
  return s;
}

}  // namespace vorn::engine::dtls
