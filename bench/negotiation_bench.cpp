// Costs of building a connection and of negotiating with Chromium's offer. Prints figures;
// asserts nothing. Usage: negotiation_bench [path to chromium_av_dc.sdp]
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/connection_state.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "engine/sdp/session_description.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::engine::EngineConnection;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

template <typename F>
std::vector<double> time_runs(size_t runs, F&& body) {
  std::vector<double> out;
  out.reserve(runs);
  for (size_t i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

void report(const char* what, const std::vector<double>& samples) {
  std::printf("%-58s median %9.3f ms  min %9.3f  max %9.3f  (n=%zu)\n", what, median_ms(samples),
              *std::min_element(samples.begin(), samples.end()), *std::max_element(samples.begin(), samples.end()),
              samples.size());
}

EVP_PKEY* bare_rsa_2048() { return EVP_RSA_gen(2048); }

// What Certificate::generate does besides the key: the X.509 v3 certificate, signed with
// SHA-1 with RSA, and its SHA-256 fingerprint.
void sign_certificate(EVP_PKEY* key, vorn::engine::RandomSource& random, int64_t now) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  random.fill(serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert), now + 604800);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha1());
  (void)vorn::engine::dtls::sha256_fingerprint(cert);
  X509_free(cert);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1]
                              : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                                    "/../tests/fixtures/sdp/chromium_av_dc.sdp";
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string offer_text = buffer.str();
  if (offer_text.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }

  constexpr size_t KEY_RUNS = 30;
  constexpr size_t FAST_RUNS = 2000;
  const auto config = vorn::engine::engine_defaults();
  const int64_t now = config.unix_time();

  std::printf("RSA-2048 key generation dominates build_connection; the rest should stay below 2 ms.\n");
  report("build_connection (engine_defaults)",
         time_runs(KEY_RUNS, [&] { (void)vorn::engine::build_connection(config); }));
  report("bare OpenSSL RSA-2048 generation (EVP_RSA_gen)", time_runs(KEY_RUNS, [] { EVP_PKEY_free(bare_rsa_2048()); }));

  EVP_PKEY* key = bare_rsa_2048();
  auto signing = time_runs(FAST_RUNS, [&] { sign_certificate(key, *config.random, now); });
  EVP_PKEY_free(key);
  auto certificate = std::make_shared<const vorn::engine::dtls::Certificate>(
      vorn::engine::dtls::Certificate::generate(*config.random, now));
  auto rest = time_runs(FAST_RUNS, [&] { (void)EngineConnection::build_with_certificate(config, certificate); });
  report("certificate signing + fingerprint with a pre-made key", signing);
  report("build_connection without the certificate (credentials...)", rest);
  std::printf("%-58s median %9.3f ms\n", "=> build_connection without key generation",
              median_ms(signing) + median_ms(rest));

  report("parse_description(Chromium audio+video+data offer)",
         time_runs(FAST_RUNS, [&] { (void)vorn::engine::parse_description(offer_text); }));
  std::vector<double> answers;
  std::vector<double> whole;
  answers.reserve(FAST_RUNS);
  for (size_t i = 0; i < FAST_RUNS; ++i) {
    auto connection = EngineConnection::build_with_certificate(config, certificate);
    (void)connection.add_host_candidate(vorn::engine::IpAddr::v4(10, 0, 0, 5), 3478, vorn::engine::Transport::Udp);
    auto start = Clock::now();
    auto offer = vorn::engine::parse_description(offer_text);
    auto parsed = Clock::now();
    auto answer = connection.answer_offer(*offer);
    std::string text = answer->to_sdp_string();
    auto done = Clock::now();
    answers.push_back(std::chrono::duration<double, std::milli>(done - parsed).count());
    whole.push_back(std::chrono::duration<double, std::milli>(done - start).count());
  }
  report("answer_offer + to_sdp_string of the answer", answers);
  report("parse + answer + write (target well under 1 ms)", whole);
  return 0;
}
