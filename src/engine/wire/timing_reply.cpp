/*
 * Recognises a timing request by its exact length and payload type 82. Answers with a reply that
 * echoes request bytes 2 and 3, moves the request's bytes from offset 24 to offset 8, and writes
 * the receive and transmit times at 16 and 24.
 */
#include "engine/wire/timing_reply.hpp"

#include <algorithm>

#include "support/byte_order.hpp"

namespace kestrune::engine {

namespace {

constexpr std::uint8_t kTimingRequestPayloadType = 82;

}  // namespace

bool is_timing_request(std::span<const std::uint8_t> datagram) {
  // The marker bit in byte 1 is masked off, so either setting of it matches.
  return datagram.size() == kTimingPacketBytes && (datagram[1] & 0x7F) == kTimingRequestPayloadType;
}

TimingReply build_timing_reply(std::span<const std::uint8_t, kTimingPacketBytes> request,
                               std::uint64_t receive_time, std::uint64_t transmit_time) {
  TimingReply reply{};
  reply[0] = 0x80;
  reply[1] = 0xD3;
  reply[2] = request[2];
  reply[3] = request[3];
  std::copy(request.begin() + 24, request.end(), reply.begin() + 8);
  support::put_be64(reply, 16, receive_time);
  support::put_be64(reply, 24, transmit_time);
  return reply;
}

}  // namespace kestrune::engine
