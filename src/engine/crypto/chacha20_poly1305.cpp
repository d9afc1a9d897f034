#include "engine/crypto/chacha20_poly1305.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/crypto/vector_registers.hpp"
#include "support/byte_order.hpp"
#include "support/wipe.hpp"

namespace kestrune::engine {

namespace {

// ChaCha20 block 0, whose first 32 bytes are the message's one-time Poly1305 key.
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kOneTimeKeyBytes = 32;

// OpenSSL takes int lengths, and the pass adds block 0 and the rest of a last block; control
// frames and audio packets are far below that.
bool fits_stream(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()) - 2 * kBlockBytes;
}

// Fetched once for the process and kept; null when the library has no implementation.
const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// The ChaCha20 pass over block 0 and a message of `size` bytes, in whole blocks.
std::size_t stream_bytes(std::size_t size) {
  return kBlockBytes + (size + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// memcpy, which an empty span may not be given.
void copy_bytes(std::span<const std::uint8_t> from, std::uint8_t* to) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

// Zero bytes that bring a Poly1305 input up to a multiple of 16.
std::size_t padding_of(std::size_t size) { return (16 - size % 16) % 16; }

}  // namespace

AeadCipher::AeadCipher(AeadCipher&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      mac_(std::exchange(other.mac_, nullptr)),
      work_(std::exchange(other.work_, nullptr)),
      work_capacity_(std::exchange(other.work_capacity_, 0)) {}

AeadCipher& AeadCipher::operator=(AeadCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(stream_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_clear_free(work_, work_capacity_);
    stream_ = std::exchange(other.stream_, nullptr);
    mac_ = std::exchange(other.mac_, nullptr);
    work_ = std::exchange(other.work_, nullptr);
    work_capacity_ = std::exchange(other.work_capacity_, 0);
  }
  return *this;
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(stream_);
  EVP_MAC_CTX_free(mac_);
  OPENSSL_clear_free(work_, work_capacity_);
}

support::Status AeadCipher::seal(const AeadKey& key, const AeadNonce& nonce,
                                 std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> plaintext,
                                 std::span<std::uint8_t> ciphertext, AeadTag& tag) {
  if (ciphertext.size() != plaintext.size() || !fits_stream(plaintext.size())) {
    return support::fail("ChaCha20-Poly1305 seal: buffer sizes do not fit");
  }
  const bool sealed = seal_in_work(key, nonce, aad, plaintext, ciphertext, tag);
  clear_work(stream_bytes(plaintext.size()));
  if (!sealed) return support::fail("ChaCha20-Poly1305 seal: encryption failed");
  return {};
}

bool AeadCipher::open(const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> ciphertext, const AeadTag& tag,
                      std::span<std::uint8_t> plaintext) {
  if (plaintext.size() != ciphertext.size() || !fits_stream(ciphertext.size())) {
    return false;
  }
  const bool opened = open_in_work(key, nonce, aad, ciphertext, tag, plaintext);
  clear_work(stream_bytes(ciphertext.size()));
  if (!opened) support::wipe_bytes(plaintext.data(), plaintext.size());
  return opened;
}

bool AeadCipher::seal_in_work(const AeadKey& key, const AeadNonce& nonce,
                              std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> ciphertext, AeadTag& tag) {
  if (!stream_through_work(key, nonce, plaintext)) return false;
  const std::span<const std::uint8_t> sealed(work_ + kBlockBytes, plaintext.size());
  if (!authenticate(aad, sealed, tag)) return false;
  copy_bytes(sealed, ciphertext.data());
  return true;
}

bool AeadCipher::open_in_work(const AeadKey& key, const AeadNonce& nonce,
                              std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> ciphertext, const AeadTag& tag,
                              std::span<std::uint8_t> plaintext) {
  if (!stream_through_work(key, nonce, ciphertext)) return false;
  // The caller's ciphertext is still whole (the plaintext is in the work buffer so far), even
  // when the two share a buffer.
  AeadTag expected{};
  const bool verified = authenticate(aad, ciphertext, expected) &&
                        CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) == 0;
  support::wipe(expected);
  if (verified) {
    copy_bytes(std::span<const std::uint8_t>(work_ + kBlockBytes, ciphertext.size()),
               plaintext.data());
  }
  return verified;
}

bool AeadCipher::stream_through_work(const AeadKey& key, const AeadNonce& nonce,
                                     std::span<const std::uint8_t> input) {
  if (!ready()) return false;
  // Whole blocks only: OpenSSL keeps the key stream of a last partial block in the context.
  const std::size_t bytes = stream_bytes(input.size());
  if (!reserve_work(bytes)) return false;
  std::memset(work_, 0, kBlockBytes);
  copy_bytes(input, work_ + kBlockBytes);
  std::memset(work_ + kBlockBytes + input.size(), 0, bytes - kBlockBytes - input.size());
  // OpenSSL's ChaCha20 takes the block counter (32 bits, little-endian), then the nonce.
  std::array<std::uint8_t, 4 + kAeadNonceSize> counter_and_nonce{};
  std::memcpy(counter_and_nonce.data() + 4, nonce.data(), nonce.size());
  int produced = 0;
  const bool streamed =
      EVP_EncryptInit_ex2(stream_, nullptr, key.data(), counter_and_nonce.data(), nullptr) == 1 &&
      EVP_EncryptUpdate(stream_, work_, &produced, work_, static_cast<int>(bytes)) == 1 &&
      static_cast<std::size_t>(produced) == bytes;
  // Re-keying with the all-zero key overwrites the key, the one thing of the message the context
  // still holds. Should that fail, the context is freed (OpenSSL clears it) and made anew.
  static constexpr AeadKey kZeroKey{};
  if (EVP_EncryptInit_ex2(stream_, nullptr, kZeroKey.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(std::exchange(stream_, nullptr));
  }
  return streamed;
}

bool AeadCipher::authenticate(std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> ciphertext, AeadTag& tag) {
  static constexpr std::array<std::uint8_t, 15> kZeros{};
  // The two lengths, 64-bit little-endian each.
  std::array<std::uint8_t, 16> lengths{};
  support::put_le64(lengths, 0, aad.size());
  support::put_le64(lengths, 8, ciphertext.size());
  std::size_t made = 0;
  const bool tagged = EVP_MAC_init(mac_, work_, kOneTimeKeyBytes, nullptr) == 1 &&
                      EVP_MAC_update(mac_, aad.data(), aad.size()) == 1 &&
                      EVP_MAC_update(mac_, kZeros.data(), padding_of(aad.size())) == 1 &&
                      EVP_MAC_update(mac_, ciphertext.data(), ciphertext.size()) == 1 &&
                      EVP_MAC_update(mac_, kZeros.data(), padding_of(ciphertext.size())) == 1 &&
                      EVP_MAC_update(mac_, lengths.data(), lengths.size()) == 1 &&
                      EVP_MAC_final(mac_, tag.data(), &made, tag.size()) == 1 && made == tag.size();
  // Making the tag leaves the vector registers' upper halves in use; see vector_registers.hpp.
  clear_upper_vector_registers();
  // Poly1305 clears its state when it makes the tag; a MAC that stopped short is freed, which
  // clears it too.
  if (!tagged) EVP_MAC_CTX_free(std::exchange(mac_, nullptr));
  return tagged;
}

bool AeadCipher::ready() {
  if (stream_ == nullptr) {
    stream_ = EVP_CIPHER_CTX_new();
    if (stream_ == nullptr) return false;
    if (chacha20() == nullptr ||
        EVP_EncryptInit_ex2(stream_, chacha20(), nullptr, nullptr, nullptr) != 1) {
      EVP_CIPHER_CTX_free(std::exchange(stream_, nullptr));
      return false;
    }
  }
  if (mac_ == nullptr && poly1305() != nullptr) mac_ = EVP_MAC_CTX_new(poly1305());
  return mac_ != nullptr;
}

void AeadCipher::clear_work(std::size_t bytes) {
  // A work buffer that could not grow is still the smaller one.
  if (work_ != nullptr) support::wipe_bytes(work_, std::min(bytes, work_capacity_));
}

bool AeadCipher::reserve_work(std::size_t bytes) {
  if (bytes <= work_capacity_) return true;
  auto* larger = static_cast<std::uint8_t*>(OPENSSL_zalloc(bytes));
  if (larger == nullptr) return false;
  OPENSSL_clear_free(work_, work_capacity_);
  work_ = larger;
  work_capacity_ = bytes;
  return true;
}

support::Status chacha20_poly1305_seal(const AeadKey& key, const AeadNonce& nonce,
                                       std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> ciphertext, AeadTag& tag) {
  AeadCipher cipher;
  return cipher.seal(key, nonce, aad, plaintext, ciphertext, tag);
}

bool chacha20_poly1305_open(const AeadKey& key, const AeadNonce& nonce,
                            std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> ciphertext, const AeadTag& tag,
                            std::span<std::uint8_t> plaintext) {
  AeadCipher cipher;
  return cipher.open(key, nonce, aad, ciphertext, tag, plaintext);
}

}  // namespace kestrune::engine
