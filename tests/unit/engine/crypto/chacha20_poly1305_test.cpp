/*
 * Checks the ChaCha20-Poly1305 AEAD against a known RFC vector and against OpenSSL over many
 * message and AAD lengths. It also checks that a one-bit change to the tag, the ciphertext or the
 * AAD makes open fail and leaves zeros in its output. Both the free seal and open functions and a
 * reusable AeadCipher are exercised. Seal writes the ciphertext and a 16-byte tag, and open checks
 * the tag before it writes the plaintext.
 */
#include "engine/crypto/chacha20_poly1305.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/support/openssl_reference.hpp"
#include "tests/vectors/vector_file.hpp"

namespace kestrune::engine {
namespace {

using kestrune::testing::VectorFile;

// Key bytes count up from first and wrap at 256; for example, 0x80 gives 0x80 through 0x9f across
// the 32 bytes.
AeadKey key_of(std::uint8_t first) {
  AeadKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// RFC 8439, section 2.8.2.
TEST(ChaCha20Poly1305, MatchesTheRfc8439AeadVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const auto aad = VectorFile::from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto nonce_bytes = VectorFile::from_hex("070000004041424344454647");
  const auto expected_ciphertext = VectorFile::from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  const auto expected_tag = VectorFile::from_hex("1ae10b594f09e26a7e902ecbd0600691");
  const AeadKey key = key_of(0x80);
  AeadNonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  // Views the string's characters as bytes without copying them.
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());

  std::vector<std::uint8_t> ciphertext(message.size());
  AeadTag tag{};
  ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, aad, message, ciphertext, tag));
  EXPECT_EQ(ciphertext, expected_ciphertext);
  EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), expected_tag);

  std::vector<std::uint8_t> opened(ciphertext.size());
  ASSERT_TRUE(chacha20_poly1305_open(key, nonce, aad, ciphertext, tag, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);
  // Flipping the low bit of the tag's last byte must make open fail, and the output must hold
  // zeros rather than the decrypted text.
  tag[15] ^= 0x01;
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, ciphertext, tag, opened));
  EXPECT_EQ(opened, std::vector<std::uint8_t>(opened.size(), 0));
}

// Bytes are seed + 31*i modulo 256; for example, seed 7 gives 7, 38, 69. Because 31 is odd, any
// 256 consecutive bytes are all different.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return bytes;
}

// The composition against OpenSSL's own AEAD, on one cipher reused for every message (its work
// buffer grows and is reused): messages around ChaCha20's 64-byte blocks and Poly1305's 16-byte
// ones, AAD lengths that do and do not need padding, sealed and opened in place and apart.
TEST(ChaCha20Poly1305, MatchesOpenSslsAeadForEveryLengthAndOpensWhatItSeals) {
  const AeadKey key = key_of(0x11);
  AeadCipher cipher;
  std::uint8_t seed = 0;
  // The 14 sizes and 6 AAD lengths make 84 cases, so the 8-bit seed never wraps; size 0 seals to a
  // tag alone.
  for (const std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 100, 127, 128, 1024, 1408, 1500}) {
    for (const std::size_t aad_size : {0, 1, 8, 12, 16, 17}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(aad_size) + " of AAD");
      ++seed;
      // The seed and the size, cut to 8 bits (1500 becomes 220), go into the nonce. Because the
      // seed is unique to each case, no two cases share a nonce.
      const AeadNonce nonce = {0, 0, 0, 0, seed, static_cast<std::uint8_t>(size), 0, 0, 0, 0, 0, 1};
      const auto plaintext = pattern(size, seed);
      // Offsetting the seed makes the AAD bytes differ from the plaintext's.
      const auto aad = pattern(aad_size, static_cast<std::uint8_t>(seed + 99));
      const auto expected = testing::chacha20_poly1305_seal(key, nonce, aad, plaintext);
      ASSERT_TRUE(expected.has_value());

      std::vector<std::uint8_t> apart(size);
      AeadTag tag{};
      ASSERT_TRUE(cipher.seal(key, nonce, aad, plaintext, apart, tag));
      EXPECT_EQ(apart, expected->ciphertext);
      EXPECT_EQ(tag, expected->tag);
      std::vector<std::uint8_t> in_place = plaintext;
      AeadTag in_place_tag{};
      // The same buffer is passed as both input and output, to seal in place.
      ASSERT_TRUE(cipher.seal(key, nonce, aad, in_place, in_place, in_place_tag));
      EXPECT_EQ(in_place, expected->ciphertext);
      EXPECT_EQ(in_place_tag, expected->tag);

      std::vector<std::uint8_t> opened(size);
      ASSERT_TRUE(cipher.open(key, nonce, aad, apart, tag, opened));
      EXPECT_EQ(opened, plaintext);
      // This reuses the tag from the separate seal, which the earlier checks showed is equal to
      // the in-place tag.
      ASSERT_TRUE(cipher.open(key, nonce, aad, in_place, tag, in_place));
      EXPECT_EQ(in_place, plaintext);
    }
  }
}

// A tag, a ciphertext or an AAD changed by one bit does not open, and leaves zeros where the
// plaintext would have gone, in place as well.
TEST(ChaCha20Poly1305, AnyChangedBitFailsToOpen) {
  // The message is sealed once with OpenSSL, and each case changes one bit of a fresh copy of that
  // message.
  const AeadKey key = key_of(0x40);
  const AeadNonce nonce = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto plaintext = pattern(100, 7);
  const auto aad = pattern(8, 3);
  const auto sealed = testing::chacha20_poly1305_seal(key, nonce, aad, plaintext);
  ASSERT_TRUE(sealed.has_value());
  struct Change {
    const char* what;
    std::size_t tag_byte, ciphertext_byte, aad_byte;  // kNone: unchanged
  };
  // SIZE_MAX can never be a valid index here, so it marks a field that is left unchanged.
  constexpr std::size_t kNone = SIZE_MAX;
  AeadCipher cipher;
  for (const Change& c : {Change{"tag", 15, kNone, kNone}, Change{"ciphertext", kNone, 99, kNone},
                          Change{"aad", kNone, kNone, 0}}) {
    SCOPED_TRACE(c.what);
    AeadTag tag{};
    std::copy(sealed->tag.begin(), sealed->tag.end(), tag.begin());
    auto text = sealed->ciphertext;
    auto changed_aad = aad;
    if (c.tag_byte != kNone) tag[c.tag_byte] ^= 0x01;
    // Flips the top bit of the last ciphertext byte, at index 99 of the 100.
    if (c.ciphertext_byte != kNone) text[c.ciphertext_byte] ^= 0x80;
    if (c.aad_byte != kNone) changed_aad[c.aad_byte] ^= 0x01;
    // Opens in place, so the zeros must overwrite the ciphertext itself.
    EXPECT_FALSE(cipher.open(key, nonce, changed_aad, text, tag, text));
    EXPECT_EQ(text, std::vector<std::uint8_t>(text.size(), 0));
  }
}

}  // namespace
}  // namespace kestrune::engine
