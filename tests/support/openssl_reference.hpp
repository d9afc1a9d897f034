/*
 * Builds reference results with OpenSSL's EVP interface, apart from the code under test: a raw
 * ChaCha20 key stream, and ChaCha20-Poly1305 seal and open. Each function makes its own cipher
 * context and frees it before it returns. Each AEAD call gives the additional data before the
 * payload. Seal and open report an OpenSSL failure, or a tag that does not verify, as an empty
 * optional.
 */
#pragma once
// Independent uses of OpenSSL's primitives for checking sealed packets: the raw ChaCha20 key
// stream, and OpenSSL's own ChaCha20-Poly1305 AEAD, seal and open.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrune::engine::testing {

// ChaCha20 key stream for (key, nonce) starting at `counter` (RFC 8439 block counter).
inline std::vector<std::uint8_t> chacha20_key_stream(std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::uint32_t counter, std::size_t size) {
  // OpenSSL's raw ChaCha20 takes the 32-bit counter little-endian, then the 96-bit nonce.
  std::array<std::uint8_t, 16> iv{};
  // Example: counter 1 puts bytes 01 00 00 00 in iv[0..3], then the 12 nonce bytes fill iv[4..15].
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  // ChaCha20 XORs its stream into the input, so encrypting `size` zero bytes yields the key stream
  // itself.
  std::vector<std::uint8_t> zeros(size), stream(size);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex2(context, EVP_chacha20(), key.data(), iv.data(), nullptr);
  EVP_EncryptUpdate(context, stream.data(), &written, zeros.data(), static_cast<int>(size));
  EVP_CIPHER_CTX_free(context);
  return stream;
}

// The ciphertext is as long as the plaintext, and the 16-byte Poly1305 tag is kept apart from it.
struct SealedMessage {
  std::vector<std::uint8_t> ciphertext;
  std::array<std::uint8_t, 16> tag{};
};

// Seals with OpenSSL's AEAD; nothing when OpenSSL fails.
inline std::optional<SealedMessage> chacha20_poly1305_seal(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  SealedMessage sealed{std::vector<std::uint8_t>(plaintext.size()), {}};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  int tail = 0;
  // An update with a null output pointer takes its input as additional data, so it must come
  // before the plaintext. The chain of && stops at the first step that fails. Final adds no bytes
  // for a stream cipher, but it is written after `written` all the same.
  const bool ok = EVP_EncryptInit_ex2(context, EVP_chacha20_poly1305(), key.data(), nonce.data(),
                                      nullptr) == 1 &&
                  EVP_EncryptUpdate(context, nullptr, &written, aad.data(),
                                    static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(context, sealed.ciphertext.data(), &written, plaintext.data(),
                                    static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(context, sealed.ciphertext.data() + written, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, sealed.tag.data()) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  return sealed;
}

// Opens ciphertext + tag; nothing when the tag does not verify.
inline std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t, 16> tag) {
  std::vector<std::uint8_t> plain(ciphertext.size());
  // The tag is copied into a writable array because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::array<std::uint8_t, 16> tag_copy{};
  std::copy(tag.begin(), tag.end(), tag_copy.begin());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  // The expected tag must be set before EVP_DecryptFinal_ex, which is where it is compared.
  bool ok = EVP_DecryptInit_ex2(context, EVP_chacha20_poly1305(), key.data(), nonce.data(),
                                nullptr) == 1 &&
            EVP_DecryptUpdate(context, nullptr, &written, aad.data(),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(context, plain.data(), &written, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, tag_copy.data()) == 1;
  int tail = 0;
  // On a tag mismatch Final fails, so the plaintext from the update is dropped and nothing is
  // returned.
  ok = ok && EVP_DecryptFinal_ex(context, plain.data() + written, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace kestrune::engine::testing
