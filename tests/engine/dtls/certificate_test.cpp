#include "engine/dtls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vorn::engine::dtls {
namespace {

TEST(Certificate, HasTheProfileFields) {
  SeededRandom random(7);
  const int64_t now = 1'800'000'000;
  Certificate c = Certificate::generate(random, now);

  X509* x = c.x509();
  EXPECT_EQ(X509_get_version(x), 2);  // v3
  EXPECT_EQ(EVP_PKEY_get_bits(c.key()), 2048);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha1WithRSAEncryption);

  X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn))), "WebRTC");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  const time_t before = now - 3600, after = now + 604800;
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), before), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), after), 0);

  // 16 random bytes as an unsigned integer: at most 128 bits, never negative.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  EXPECT_EQ(c.fingerprint(), sha256_fingerprint(x));
}

TEST(Certificate, EveryConnectionGetsItsOwn) {
  SeededRandom random(1);
  Certificate a = Certificate::generate(random, 1'800'000'000);
  Certificate b = Certificate::generate(random, 1'800'000'000);
  EXPECT_NE(a.fingerprint(), b.fingerprint());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.x509()), X509_get0_serialNumber(b.x509())), 0);
}

TEST(Certificate, SdpFingerprintForm) {
  Sha256Fingerprint fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(i * 9);
  std::string s = fingerprint_to_sdp(fp);
  EXPECT_EQ(s.size(), 32u * 3 - 1);
  EXPECT_EQ(s.substr(0, 12), "00:09:12:1B:");
}

}  // namespace
}  // namespace vorn::engine::dtls
