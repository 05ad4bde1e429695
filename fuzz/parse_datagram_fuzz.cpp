// Every received datagram is classified before any connection looks at it: whatever the bytes,
// classification and the STUN accessors must stay within the datagram.
#include <cstddef>
#include <cstdint>

#include "engine/core/datagram.h"
#include "engine/stun/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::engine;
  auto contents = parse_datagram({data, size});
  if (contents && contents->kind == DatagramKind::Stun && contents->stun_frame) {
    const auto message = stun::StunMessageView::from_frame(contents->bytes, *contents->stun_frame);
    (void)message.username();
    (void)message.priority();
    (void)message.xor_mapped_address();
    (void)message.error_code();
    (void)stun::verify_fingerprint(message);
    (void)stun::verify_integrity(message, stun::as_bytes("password"));
  }
  return 0;
}
