/*
 * Seals one RTP audio payload in place with the caller's cipher and key. The nonce is built from
 * the sequence number and the authenticated data from timestamp and SSRC. Returns the tag and the
 * nonce tail to send with the packet.
 */
#include "engine/wire/audio_cipher.hpp"

#include <algorithm>

#include "support/byte_order.hpp"

namespace kestrune::engine {

support::Result<AudioSealTrailer> encrypt_audio_payload(AeadCipher& cipher, const AeadKey& key,
                                                        std::uint16_t sequence_number,
                                                        std::uint32_t timestamp, std::uint32_t ssrc,
                                                        std::span<std::uint8_t> payload) {
  AudioSealTrailer trailer{};
  // Little-endian 64-bit sequence number: low byte, high byte, then six zero bytes.
  support::put_le16(trailer.nonce_tail, 0, sequence_number);
  // Bytes 0 to 3 of the nonce stay zero from value-initialisation.
  AeadNonce nonce{};
  std::copy(trailer.nonce_tail.begin(), trailer.nonce_tail.end(), nonce.begin() + 4);
  std::array<std::uint8_t, 8> aad{};
  support::put_be32(aad, 0, timestamp);
  support::put_be32(aad, 4, ssrc);
  // Input and output are the same span, so the payload becomes its own ciphertext.
  if (!cipher.seal(key, nonce, aad, payload, payload, trailer.tag)) {
    return support::fail("audio encryption failed");
  }
  return trailer;
}

}  // namespace kestrune::engine
