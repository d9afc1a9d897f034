/*
 * Implements the UDP socket on POSIX calls, turning each failing call into an error that names the
 * operation and carries errno. A socket is created and bound in one step, and duplicate gives a
 * second close-on-exec descriptor of the same socket. Sends, receives and the poll all go through
 * retry_interrupted, which repeats a call that a signal cut short. recv_from_unless_woken first
 * polls the socket and the wake event together, then reads through recv_from, so the read timeout
 * set by set_read_timeout still bounds that read.
 */
#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/socket_options.hpp"

namespace kestrune::platform {

namespace {

using support::Error;
using support::Result;
using support::Status;

// Retries a call that a signal interrupted; bounded, as a signal storm must not hang a sender.
template <class Call>
auto retry_interrupted(Call call) {
  // The first call plus at most 8 retries makes at most 9 calls; if the last one still fails with
  // EINTR, its negative result and errno are passed on, and the caller reports them as a failure.
  constexpr int kMaxInterruptions = 8;
  auto result = call();
  // The result is tested before errno, so a success is never retried, whatever errno holds from an
  // earlier call.
  for (int attempt = 0; result < 0 && errno == EINTR && attempt < kMaxInterruptions; ++attempt) {
    result = call();
  }
  return result;
}

}  // namespace

// Port 0 lets the kernel choose an ephemeral port; local_port reads back which one it chose.
Result<UdpSocket> UdpSocket::bind_any_ipv4() { return bind(SocketAddress::of({0, 0, 0, 0}, 0)); }

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  const int family = local.is_ipv6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail(Error::from_errno("create UDP socket", errno));
  // The descriptor is owned by `socket` before bind, so the early return on a failed bind does not
  // leave it open.
  UdpSocket socket(fd);
  if (::bind(fd, local.native(), local.native_size()) != 0) {
    return support::fail(Error::from_errno("bind UDP socket", errno));
  }
  return socket;
}

Status UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
  return set_socket_timeout(fd_.get(), SO_RCVTIMEO, timeout, "set UDP read timeout");
}

Status UdpSocket::set_write_timeout(std::chrono::microseconds timeout) {
  return set_socket_timeout(fd_.get(), SO_SNDTIMEO, timeout, "set UDP write timeout");
}

Result<SocketAddress> UdpSocket::local_address() const { return socket_local_address(fd_.get()); }

Result<std::uint16_t> UdpSocket::local_port() const {
  auto endpoint = local_address();
  if (!endpoint) return support::fail(std::move(endpoint).error());
  return endpoint->port();
}

Result<UdpSocket> UdpSocket::duplicate() const {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 0 and sets close-on-exec in the
  // same call.
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return support::fail(Error::from_errno("duplicate UDP socket", errno));
  return UdpSocket(fd);
}

Status UdpSocket::send_to(std::span<const std::uint8_t> datagram,
                          const SocketAddress& destination) const {
  const ssize_t sent = retry_interrupted([&] {
    return ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, destination.native(),
                    destination.native_size());
  });
  if (sent < 0) return support::fail(Error::from_errno("send UDP datagram", errno));
  // A short count sets no errno, so it is reported as a plain message.
  if (static_cast<std::size_t>(sent) != datagram.size()) {
    return support::fail("send UDP datagram: sent only part of it");
  }
  return {};
}

Result<ReceivedDatagram> UdpSocket::recv_from(std::span<std::uint8_t> buffer) const {
  sockaddr_storage source{};
  // An in/out argument: recvfrom overwrites it with the real length of the source address, which
  // from_native then checks.
  socklen_t source_size = sizeof(source);
  const ssize_t received = retry_interrupted([&] {
    return ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                      reinterpret_cast<sockaddr*>(&source), &source_size);
  });
  if (received < 0) return support::fail(Error::from_errno("receive UDP datagram", errno));
  auto endpoint = SocketAddress::from_native(source, source_size);
  if (!endpoint) return support::fail("receive UDP datagram: unexpected source address family");
  // `received` counts only the bytes copied, so a datagram longer than the buffer reports the
  // buffer's size.
  return ReceivedDatagram{static_cast<std::size_t>(received), *endpoint};
}

Result<std::optional<ReceivedDatagram>> UdpSocket::recv_from_unless_woken(
    std::span<std::uint8_t> buffer, const WakeEvent& wake) const {
  pollfd entries[] = {{fd_.get(), POLLIN, 0}, {wake.native_handle(), POLLIN, 0}};
  // A timeout of -1 waits with no limit; a retry after a signal starts that unbounded wait again.
  const int ready = retry_interrupted([&] { return ::poll(entries, 2, -1); });
  if (ready < 0) return support::fail(Error::from_errno("wait for a UDP datagram", errno));
  // The wake entry is tested first, so a raised event wins even when a datagram is also ready;
  // that datagram stays queued for a later read.
  if ((entries[1].revents & POLLIN) != 0) return std::nullopt;
  // Reached when the socket entry reported readiness or an error condition; recv_from then returns
  // the datagram or the pending socket error.
  auto received = recv_from(buffer);
  if (!received) return support::fail(std::move(received).error());
  return std::optional(*received);
}

}  // namespace kestrune::platform
