#pragma once
// Keeps the keying material DTLS exports, from which SRTP keys are derived, so that a program
// can decrypt the traffic it sees: this definition of SSL_export_keying_material wins over
// libssl's, calls it and keeps what it gave. Include it in one source file of a program only.
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

// Every export of the process so far, oldest first.
inline std::vector<std::vector<uint8_t>>& exported_material() {
  static std::vector<std::vector<uint8_t>> all;
  return all;
}

extern "C" int SSL_export_keying_material(SSL* s, unsigned char* out, size_t olen, const char* label, size_t llen,
                                          const unsigned char* context, size_t contextlen, int use_context) {
  using Fn = int (*)(SSL*, unsigned char*, size_t, const char*, size_t, const unsigned char*, size_t, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SSL_export_keying_material"));
  if (!real) return 0;
  const int ok = real(s, out, olen, label, llen, context, contextlen, use_context);
  if (ok == 1) exported_material().emplace_back(out, out + olen);
  return ok;
}
