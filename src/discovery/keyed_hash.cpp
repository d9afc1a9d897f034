/*
 * Implements the keyed text hash. KeyedTextHash builds a SipHasher from the process key, feeds it
 * the text and finishes it. The hasher packs bytes into 8-byte little-endian blocks and compresses
 * each with two rounds. finish folds in the pending bytes and the length, then runs four more
 * rounds. The key is drawn once, on first use, and is shared through a function-local static.
 */
#include "discovery/keyed_hash.hpp"

#include <openssl/rand.h>

#include <bit>
#include <chrono>

#include "support/byte_order.hpp"

namespace kestrune::discovery {
namespace {

[[gnu::always_inline]] inline void sip_round(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

// Fills the 16 bytes from OpenSSL's RAND_bytes. Only when that call does not return 1 are they
// overwritten from a linear congruential sequence seeded by the steady clock, keeping the top byte
// of each step.
SipHashKey draw_process_key() {
  SipHashKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // The key guards against bucket flooding, not secrets; a clock-derived key still differs
    // between runs when the random source is unavailable.
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::uint8_t& byte : key) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      byte = static_cast<std::uint8_t>(seed >> 56);
    }
  }
  return key;
}

}  // namespace

SipHasher::SipHasher(const SipHashKey& key) {
  const std::uint64_t k0 = support::get_le64(key, 0);
  const std::uint64_t k1 = support::get_le64(key, 8);
  v_ = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
        k1 ^ 0x7465646279746573ull};
}

void SipHasher::compress(std::uint64_t block) {
  v_[3] ^= block;
  sip_round(v_);
  sip_round(v_);
  v_[0] ^= block;
}

void SipHasher::update(std::span<const std::uint8_t> bytes) {
  total_bytes_ += bytes.size();
  std::size_t i = 0;
  // Completes a partial block left by an earlier call first. With 5 bytes pending and 3 new ones,
  // the block is compressed before whole blocks are read straight from the span.
  while (tail_bytes_ != 0 && i < bytes.size()) {
    tail_ |= std::uint64_t{bytes[i++]} << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  for (; bytes.size() - i >= 8; i += 8) compress(support::get_le64(bytes, i));
  // Fewer than 8 bytes remain here; they wait in tail_ for a later update or for finish.
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * tail_bytes_++);
}

void SipHasher::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SipHasher::update_text(std::string_view text) {
  update_u64(text.size());
  update(text);
}

void SipHasher::update_u64(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  support::put_le64(bytes, 0, value);
  update(bytes);
}

// Works on a copy of the state, so the hasher can still take more updates after a finish.
std::uint64_t SipHasher::finish() const {
  std::array<std::uint64_t, 4> v = v_;
  // Only the low byte of the total length is used, placed above the pending bytes. For example,
  // 300 bytes puts 0x2C in the top byte.
  const std::uint64_t last = tail_ | (total_bytes_ & 0xFF) << 56;
  v[3] ^= last;
  sip_round(v);
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xFF;
  for (int i = 0; i < 4; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

const SipHashKey& process_hash_key() {
  // C++ initialises this once, even when threads race to the first call, so every map in the
  // process hashes with the same key.
  static const SipHashKey key = draw_process_key();
  return key;
}

std::size_t KeyedTextHash::operator()(std::string_view text) const {
  SipHasher hasher(process_hash_key());
  hasher.update(text);
  return static_cast<std::size_t>(hasher.finish());
}

}  // namespace kestrune::discovery
