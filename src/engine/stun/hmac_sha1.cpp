#include "engine/stun/hmac_sha1.h"

namespace vorn::engine::stun {
namespace {

constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto CRC_TABLE = make_crc_table();

}  // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::compress(const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(ByteView data) {
  total_bytes_ += data.size();
  size_t at = 0;
  if (buffered_ > 0) {
    while (buffered_ < BLOCK_SIZE && at < data.size()) buffer_[buffered_++] = data[at++];
    if (buffered_ < BLOCK_SIZE) return;
    compress(buffer_.data());
    buffered_ = 0;
  }
  for (; at + BLOCK_SIZE <= data.size(); at += BLOCK_SIZE) compress(data.data() + at);
  while (at < data.size()) buffer_[buffered_++] = data[at++];
}

Sha1::Digest Sha1::finish() {
  const uint64_t bit_length = total_bytes_ * 8;
  const uint8_t one = 0x80;
  update(ByteView(&one, 1));
  const uint8_t zero = 0;
  while (buffered_ != BLOCK_SIZE - 8) update(ByteView(&zero, 1));
  std::array<uint8_t, 8> length;
  store_be64(length, 0, bit_length);
  update(length);
  Digest out;
  for (int i = 0; i < 5; ++i) store_be32(out, 4 * i, state_[i]);
  return out;
}

HmacSha1Key::HmacSha1Key(ByteView key) {
  std::array<uint8_t, Sha1::BLOCK_SIZE> block{};
  if (key.size() > Sha1::BLOCK_SIZE) {
    Sha1 h;
    h.update(key);
    auto d = h.finish();
    std::copy(d.begin(), d.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, Sha1::BLOCK_SIZE> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  inner_.update(pad);
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  outer_.update(pad);
}

Sha1::Digest HmacSha1Key::mac(std::initializer_list<ByteView> parts) const {
  Sha1 inner = inner_;
  for (ByteView p : parts) inner.update(p);
  auto inner_digest = inner.finish();
  Sha1 outer = outer_;
  outer.update(inner_digest);
  return outer.finish();
}

uint32_t crc32(ByteView data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace vorn::engine::stun
