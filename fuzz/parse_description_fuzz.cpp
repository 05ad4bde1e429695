// A browser's offer reaches parse_description straight from the signalling channel, and whatever
// parses goes on to answer_offer. Neither may read out of bounds, overflow or abort on any
// bytes; and whatever description we write, the parsed offer written back or our answer (which
// the browser gets verbatim), must parse again.
//
// Each input gets a fresh connection; answer_offer changes a connection's state, so reusing one
// would make a crash depend on the inputs before it. The RSA key is made once and shared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "engine/sdp/session_description.h"

namespace {

using namespace vorn::engine;

const std::shared_ptr<const dtls::Certificate>& certificate() {
  static const auto cert = [] {
    SeededRandom random(7);
    return std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(random, 1'800'000'000));
  }();
  return cert;
}

// A description we wrote that does not read again: print both and stop.
void must_reparse(const char* what, const SessionDescription& description) {
  const std::string text = description.to_sdp_string();
  auto again = parse_description(text);
  if (again) return;
  std::fprintf(stderr, "%s does not parse again: %s\n--- written:\n%s\n---\n", what, again.error().display().c_str(),
               text.c_str());
  std::abort();
}

EngineConnection fresh_connection() {
  EngineConfig config = engine_defaults();
  config.random = std::make_shared<SeededRandom>(42);
  config.unix_time = [] { return int64_t{1'800'000'000}; };
  return EngineConnection::build_with_certificate(config, certificate());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)certificate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parse_description(text);
  if (!offer) return 0;
  // What we write back of a description must read again.
  must_reparse("the offer as written back", *offer);

  EngineConnection connection = fresh_connection();
  (void)connection.add_host_candidate(IpAddr::v4(127, 0, 0, 1), 3478, Transport::Udp);
  auto answer = connection.answer_offer(*offer);
  if (!answer) return 0;
  must_reparse("our answer", *answer);
  // The browser may send the same offer again (a renegotiation that changes nothing).
  if (auto again = connection.answer_offer(*offer)) must_reparse("our answer to the same offer again", *again);
  return 0;
}
