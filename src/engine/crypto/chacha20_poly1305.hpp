#pragma once
// ChaCha20-Poly1305 (RFC 8439) with the tag kept apart from the ciphertext: the one AEAD of the
// control channel, the pairing messages and the audio payloads.
//
// Built from OpenSSL's ChaCha20 and Poly1305 the way RFC 8439 (section 2.8) composes them: one
// ChaCha20 pass from block 0 over 64 zero bytes and the message gives the message's one-time
// Poly1305 key and its ciphertext (or plaintext) together; Poly1305 then authenticates the AAD and
// the ciphertext. OpenSSL's own AEAD makes the one-time key in a ChaCha20 call of its own, and a
// call of a few blocks is bound by latency: on an AMD EPYC its AVX-512 code spends about a third
// of an audio payload's whole pass on that one block. In the one pass the block comes nearly free.
//
// Nothing derived from the caller's key outlives a call, successful or not: the pass runs over
// whole blocks, so OpenSSL keeps no key stream in the ChaCha20 context, and the context is
// re-keyed with the all-zero key after it; Poly1305 clears its state when it makes the tag; the
// work buffer that held the one-time key and the message is overwritten with zeros. The contexts
// and the work buffer (grown to the largest message) are kept between calls, so that a stream
// sealing packet after packet allocates nothing. Every call also leaves the upper halves of the
// vector registers unused (vector_registers.hpp). One thread at a time uses an AeadCipher.

#include <array>
#include <cstdint>
#include <span>

#include "support/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace kestrune::engine {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadKey = std::array<std::uint8_t, kAeadKeySize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using AeadTag = std::array<std::uint8_t, kAeadTagSize>;

class AeadCipher {
 public:
  AeadCipher() = default;
  AeadCipher(AeadCipher&& other) noexcept;
  AeadCipher& operator=(AeadCipher&& other) noexcept;
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;
  ~AeadCipher();

  // Encrypts `plaintext` into `ciphertext` (same size; the same buffer seals in place) and writes
  // the tag over `aad` and the ciphertext into `tag`. Fails only when the sizes differ or the
  // crypto library fails.
  support::Status seal(const AeadKey& key, const AeadNonce& nonce,
                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> ciphertext, AeadTag& tag);

  // Decrypts `ciphertext` into `plaintext` (same size; the same buffer opens in place) when `tag`
  // verifies; false otherwise, and `plaintext` is then overwritten with zeros.
  [[nodiscard]] bool open(const AeadKey& key, const AeadNonce& nonce,
                          std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> ciphertext, const AeadTag& tag,
                          std::span<std::uint8_t> plaintext);

 private:
  bool seal_in_work(const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
                    AeadTag& tag);
  bool open_in_work(const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> ciphertext, const AeadTag& tag,
                    std::span<std::uint8_t> plaintext);
  // The ChaCha20 pass: the work buffer holds block 0's key stream, then `input` encrypted (or
  // decrypted).
  bool stream_through_work(const AeadKey& key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> input);
  // The Poly1305 tag over `aad` and `ciphertext` with the one-time key in the work buffer.
  bool authenticate(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                    AeadTag& tag);
  bool ready();
  bool reserve_work(std::size_t bytes);
  // Zeros over the first `bytes` of the work buffer (as far as it reaches).
  void clear_work(std::size_t bytes);

  EVP_CIPHER_CTX* stream_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::uint8_t* work_ = nullptr;  // OpenSSL's memory, cleared when it is given back
  std::size_t work_capacity_ = 0;
};

// One message on a cipher of its own (made and freed by the call), for the control channel and
// the pairing messages. Same contracts as AeadCipher::seal and AeadCipher::open.
support::Status chacha20_poly1305_seal(const AeadKey& key, const AeadNonce& nonce,
                                       std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> ciphertext, AeadTag& tag);
[[nodiscard]] bool chacha20_poly1305_open(const AeadKey& key, const AeadNonce& nonce,
                                          std::span<const std::uint8_t> aad,
                                          std::span<const std::uint8_t> ciphertext,
                                          const AeadTag& tag, std::span<std::uint8_t> plaintext);

}  // namespace kestrune::engine
