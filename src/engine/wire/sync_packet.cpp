/*
 * Decides when a sync packet is due and builds one: byte 0 is 0x90 for the first sync and 0x80
 * otherwise, then 0xD4, followed by the big-endian sequence number, timestamp, NTP time and the
 * timestamp again.
 */
#include "engine/wire/sync_packet.hpp"

#include "support/byte_order.hpp"

namespace kestrune::engine {

bool sync_due(bool first_sync_pending, std::optional<std::uint32_t> last_sync,
              std::uint32_t timestamp) {
  if (first_sync_pending || !last_sync) return true;
  // Unsigned subtraction survives a timestamp wrap: last 0xFFFFFF00 and now 0x100 give 0x200
  // frames.
  return static_cast<std::uint32_t>(timestamp - *last_sync) >= kSyncIntervalFrames;
}

SyncPacket build_sync_packet(bool first, std::uint16_t sync_sequence_number,
                             std::uint32_t timestamp, std::uint64_t ntp_time) {
  SyncPacket packet{};
  packet[0] = first ? 0x90 : 0x80;
  packet[1] = 0xD4;
  support::put_be16(packet, 2, sync_sequence_number);
  support::put_be32(packet, 4, timestamp);
  support::put_be64(packet, 8, ntp_time);
  support::put_be32(packet, 16, timestamp);
  return packet;
}

}  // namespace kestrune::engine
