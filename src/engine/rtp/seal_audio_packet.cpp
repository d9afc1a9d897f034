/*
 * Builds one sealed RTP audio packet from the sender's state: the header, the samples written
 * big-endian and then encrypted in place, and the tag and nonce tail after them. Only a sealed
 * packet is stored in the history and moves the state on.
 */
#include "engine/rtp/seal_audio_packet.hpp"

#include <algorithm>

#include "engine/wire/sample_bytes.hpp"
#include "support/byte_order.hpp"

namespace kestrune::engine {

support::Result<std::vector<std::uint8_t>> seal_audio_packet(
    RtpSenderState& state, std::uint32_t timestamp, std::span<const std::int16_t> samples) {
  const std::size_t payload_bytes = samples.size() * 2;
  // The one allocation of the packet: the buffer that travels to "rt-sender".
  std::vector<std::uint8_t> packet(payload_bytes + kAudioPacketOverheadBytes);
  const std::span<std::uint8_t> bytes(packet);
  bytes[0] = 0x80;
  // Byte 0 marks RTP version 2, and byte 1 holds payload type 96 with the marker bit (0x80) set
  // while marker_pending is set.
  bytes[1] = state.marker_pending ? 0xE0 : 0x60;
  support::put_be16(bytes, 2, state.sequence_number);
  support::put_be32(bytes, 4, timestamp);
  support::put_be32(bytes, 8, state.ssrc);
  const auto payload = bytes.subspan(kRtpHeaderBytes, payload_bytes);
  write_samples_be(samples, payload);
  auto trailer = encrypt_audio_payload(state.cipher, state.audio_key, state.sequence_number,
                                       timestamp, state.ssrc, payload);
  // On failure nothing is stored and the sequence number stays, so the next packet reuses it.
  if (!trailer) return support::fail(std::move(trailer).error());
  std::ranges::copy(trailer->tag, bytes.begin() + kRtpHeaderBytes + payload_bytes);
  std::ranges::copy(trailer->nonce_tail,
                    bytes.begin() + kRtpHeaderBytes + payload_bytes + kAeadTagSize);
  state.history->store(state.sequence_number, packet);
  // Stored under the number it was sealed with before this step; the 16-bit number wraps from
  // 65535 to 0.
  ++state.sequence_number;
  state.marker_pending = false;
  return packet;
}

}  // namespace kestrune::engine
