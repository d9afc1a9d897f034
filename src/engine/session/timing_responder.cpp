/*
 * Runs a thread that answers timing datagrams on its own UDP socket. start_timing_responder
 * prepares the socket, its port and a wake event, then moves them into the thread. The request and
 * reply counters are shared between the returned handle and the thread. run_timing_responder loops
 * until the worker's stop flag is set.
 */
#include "engine/session/timing_responder.hpp"

#include <span>
#include <utility>
#include <vector>

#include "engine/wire/ntp_time.hpp"
#include "engine/wire/timing_reply.hpp"
#include "platform/thread_name.hpp"

namespace kestrune::engine {

support::Result<TimingResponder> start_timing_responder() {
  auto socket = platform::UdpSocket::bind_any_ipv4();
  if (!socket) {
    return support::fail_with_context(std::move(socket), "bind local NTP timing UDP socket");
  }
  if (auto timeout = socket->set_read_timeout(kTimingReadTimeout); !timeout) {
    return support::fail(std::move(timeout).error());
  }
  auto port = socket->local_port();
  if (!port) return support::fail(std::move(port).error());
  auto wake = platform::WakeEvent::create_shared();
  if (!wake) return support::fail(std::move(wake).error());

  TimingResponder responder;
  // The worker is built around the wake event, so stopping it can raise the event and end a
  // blocked receive.
  responder.worker = platform::worker_woken_by(*wake);
  responder.requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  responder.replies = std::make_shared<std::atomic<std::uint64_t>>(0);
  responder.local_port = *port;
  // The socket moves into the thread's lambda, so the returned handle keeps only the port number.
  // The two counters are shared pointers that the thread and the handle both hold.
  auto handle = platform::spawn_named(
      kTimingThreadName,
      [socket = std::move(*socket), stop = responder.worker.stop_flag(), wake = std::move(*wake),
       requests = responder.requests, replies = responder.replies]() mutable {
        run_timing_responder(std::move(socket), std::move(stop), std::move(wake),
                             std::move(requests), std::move(replies));
      });
  // If the spawn fails, the lambda holding the moved socket is destroyed with it.
  if (!handle) return support::fail(std::move(handle).error());
  responder.worker.attach(std::move(*handle));
  return responder;
}

void run_timing_responder(platform::UdpSocket socket, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<const platform::WakeEvent> wake,
                          std::shared_ptr<std::atomic<std::uint64_t>> requests,
                          std::shared_ptr<std::atomic<std::uint64_t>> replies) {
  std::vector<std::uint8_t> buffer(kTimingReceiveBufferBytes, 0);
  // Bounded by the stop flag, which is read after every wake-up, and the stop raises the event.
  while (!stop->load(std::memory_order_acquire)) {
    auto received = socket.recv_from_unless_woken(buffer, *wake);
    if (!received) {
      const auto& error = received.error();
      // A timeout or interruption only loops back to recheck the flag. Any other receive error
      // ends the thread silently, leaving the counters as they were.
      if (support::is_timeout_error(error) || error.kind() == support::ErrorKind::interrupted) {
        continue;
      }
      return;
    }
    // An empty result means the wake event fired rather than a datagram arriving.
    if (!*received) continue;  // woken: the flag says why
    // Only the bytes actually received are examined, not the whole buffer.
    const auto datagram = std::span<const std::uint8_t>(buffer).first((*received)->size);
    if (!is_timing_request(datagram)) continue;
    // requests is counted before the reply is sent, and replies only after a successful send, so
    // replies never exceeds requests.
    requests->fetch_add(1, std::memory_order_relaxed);
    const auto reply = answer_timing_datagram(datagram, [] { return current_ntp_time(); });
    if (socket.send_to(*reply, (*received)->source)) {
      replies->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

bool stop_timing_responder(TimingResponder& responder,
                           std::chrono::steady_clock::time_point deadline) {
  return responder.worker.stop_and_join(deadline);
}

}  // namespace kestrune::engine
