/*
 * Seals and opens control traffic as ChaCha20-Poly1305 frames, each made of a two-byte
 * little-endian length, the ciphertext and a tag. Each direction has its own key and counter, and
 * the counter goes into the nonce and rises by one per frame. Both ends must therefore handle
 * frames in the same order, and a frame opened out of turn fails authentication.
 */
#include "engine/rtsp/control_cipher.hpp"

#include <algorithm>
#include <array>

#include "support/byte_order.hpp"
#include "support/wipe.hpp"

namespace kestrune::engine {

ControlCipher::~ControlCipher() { wipe_keys(); }

void ControlCipher::wipe_keys() {
  support::wipe(write_key);
  support::wipe(read_key);
}

// The first four nonce bytes stay zero and the counter fills the last eight, little-endian.
AeadNonce control_nonce(std::uint64_t counter) {
  AeadNonce nonce{};
  support::put_le64(nonce, 4, counter);
  return nonce;
}

support::Result<std::vector<std::uint8_t>> encrypt_control_message(
    ControlCipher& cipher, std::span<const std::uint8_t> message) {
  // An empty message would produce no frame at all.
  if (message.empty()) return support::fail("control message to seal is empty");
  // Rounds up: with blocks of 1024, a 2500-byte message gives frames of 1024, 1024 and 452 bytes.
  const std::size_t blocks = (message.size() + kControlBlockMax - 1) / kControlBlockMax;
  std::vector<std::uint8_t> frames;
  frames.reserve(message.size() + kControlFrameOverhead * blocks);
  for (std::size_t offset = 0; offset < message.size(); offset += kControlBlockMax) {
    const auto block = message.subspan(offset, std::min(kControlBlockMax, message.size() - offset));
    std::array<std::uint8_t, 2> length{};
    support::put_le16(length, 0, static_cast<std::uint16_t>(block.size()));
    frames.insert(frames.end(), length.begin(), length.end());
    const std::size_t ciphertext_at = frames.size();
    frames.resize(ciphertext_at + block.size());
    AeadTag tag{};
    // The length prefix is the associated data, so a changed length fails authentication.
    if (auto sealed = chacha20_poly1305_seal(
            cipher.write_key, control_nonce(cipher.write_counter), length, block,
            std::span(frames).subspan(ciphertext_at, block.size()), tag);
        !sealed) {
      return support::fail_with_context(std::move(sealed), "seal control frame");
    }
    frames.insert(frames.end(), tag.begin(), tag.end());
    ++cipher.write_counter;  // wraps, as the counter is unsigned
  }
  return frames;
}

support::Result<std::vector<std::uint8_t>> decrypt_control_frame(
    ControlCipher& cipher, std::uint16_t n, std::span<const std::uint8_t> sealed) {
  // A wrong size gets the same error as a bad tag.
  if (sealed.size() != std::size_t{n} + kAeadTagSize) {
    return support::fail("control authentication failed");
  }
  std::array<std::uint8_t, 2> length{};
  support::put_le16(length, 0, n);
  AeadTag tag{};
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
  std::vector<std::uint8_t> plaintext(n);
  if (!chacha20_poly1305_open(cipher.read_key, control_nonce(cipher.read_counter), length,
                              sealed.first(n), tag, plaintext)) {
    return support::fail("control authentication failed");
  }
  // The counter advances only when a frame opens, so a failed frame does not use up a counter
  // value.
  ++cipher.read_counter;
  return plaintext;
}

}  // namespace kestrune::engine
