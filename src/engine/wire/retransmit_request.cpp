/*
 * Sorts a control datagram into ignored, malformed or a retransmission request, taking the first
 * sequence number and count big-endian from offsets that depend on the datagram's length.
 */
#include "engine/wire/retransmit_request.hpp"

#include "support/byte_order.hpp"

namespace kestrune::engine {

namespace {

constexpr std::uint8_t kRetransmitRequestPayloadType = 85;
constexpr std::size_t kShortestControlDatagram = 4;
constexpr std::size_t kShortRequestBytes = 8;
constexpr std::size_t kLongRequestBytes = 12;

}  // namespace

ControlDatagram parse_control_datagram(std::span<const std::uint8_t> datagram) {
  // The top bit of byte 1 is masked off before the payload type is compared.
  if (datagram.size() < kShortestControlDatagram ||
      (datagram[1] & 0x7F) != kRetransmitRequestPayloadType) {
    return {ControlDatagramKind::ignored, {}};
  }
  // Only exactly 8 bytes takes the short layout.
  if (datagram.size() == kShortRequestBytes) {
    return {ControlDatagramKind::request,
            {support::get_be16(datagram, 4), support::get_be16(datagram, 6)}};
  }
  if (datagram.size() >= kLongRequestBytes) {
    return {ControlDatagramKind::request,
            {support::get_be16(datagram, 8), support::get_be16(datagram, 10)}};
  }
  return {ControlDatagramKind::malformed, {}};
}

}  // namespace kestrune::engine
