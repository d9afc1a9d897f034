// The wake event and the socket wait it ends: raised stays raised, a raise from another thread
// ends a wait that began before it, and a raised event wins over a datagram that waits.

#include "platform/wake_event.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>

#include "platform/udp_socket.hpp"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// Generous: only guards against a hang.
constexpr auto kHang = 10s;

TEST(WakeEvent, AWaitEndsWhenItIsRaisedAndARaisedEventStaysRaised) {
  const WakeEvent wake = WakeEvent::create().value();
  EXPECT_FALSE(wake.wait_for(20ms));
  auto waiting = std::async(std::launch::async, [&wake] { return wake.wait_for(60s); });
  wake.raise();
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(wake.wait_for(0ms));
  wake.raise();  // a second raise changes nothing
  EXPECT_TRUE(wake.wait_for(0ms));
}

TEST(UdpSocketUnlessWoken, ReadsAWaitingDatagramUnlessTheEventIsRaised) {
  struct Case {
    const char* name;
    bool datagram_waits;
    bool raised;
  };
  for (const Case c : {Case{"a datagram", true, false}, Case{"raised", false, true},
                       Case{"raised with a datagram waiting", true, true}}) {
    SCOPED_TRACE(c.name);
    const UdpSocket socket = UdpSocket::bind(SocketAddress::of({127, 0, 0, 1}, 0)).value();
    const WakeEvent wake = WakeEvent::create().value();
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    if (c.datagram_waits) {
      ASSERT_TRUE(
          socket.send_to(bytes, SocketAddress::of({127, 0, 0, 1}, socket.local_port().value())));
    }
    if (c.raised) wake.raise();
    std::array<std::uint8_t, 16> buffer{};
    const auto received = socket.recv_from_unless_woken(buffer, wake);
    ASSERT_TRUE(received) << received.error().describe();
    ASSERT_EQ(received->has_value(), !c.raised);
    if (*received) {
      EXPECT_EQ((*received)->size, bytes.size());
    }
  }
}

TEST(UdpSocketUnlessWoken, ARaiseEndsAWaitWithoutTimeout) {
  // No read timeout: only a datagram or the event can end the wait.
  const UdpSocket socket = UdpSocket::bind(SocketAddress::of({127, 0, 0, 1}, 0)).value();
  const WakeEvent wake = WakeEvent::create().value();
  auto waiting = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 16> buffer{};
    return socket.recv_from_unless_woken(buffer, wake);
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  wake.raise();
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  const auto received = waiting.get();
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received);
}

}  // namespace
}  // namespace kestrune::platform
