#pragma once
// The fixed SRTP master keys of the baseline: what each generator peer protects its media with
// (the forwarder unprotects with the same), and what the forwarder protects towards each peer
// (the peer unprotects with the same). Fixed keys are fine here: nothing leaves loopback.
#include <cstdint>

#include "engine/core/bytes.h"
#include "engine/srtp/srtp_profile.h"

namespace vorn::bench {

enum class KeyUse : uint8_t { FromPeer = 0xa0, ToPeer = 0xb0 };

inline engine::Bytes baseline_master_key(KeyUse use, uint16_t peer) {
  engine::Bytes key(engine::srtp::MASTER_KEY_LEN, 0);
  key[0] = static_cast<uint8_t>(use);
  key[1] = static_cast<uint8_t>(peer >> 8);
  key[2] = static_cast<uint8_t>(peer);
  for (size_t i = 3; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 31 + peer);
  return key;
}

inline engine::Bytes baseline_master_salt(engine::srtp::SrtpProfile profile, KeyUse use, uint16_t peer) {
  engine::Bytes salt(engine::srtp::master_salt_len(profile), 0);
  salt[0] = static_cast<uint8_t>(use) ^ 0x0f;
  salt[1] = static_cast<uint8_t>(peer);
  for (size_t i = 2; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 17);
  return salt;
}

}  // namespace vorn::bench
