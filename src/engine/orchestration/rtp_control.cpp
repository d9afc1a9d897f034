/*
 * Runs "rt-control", the thread that answers retransmission requests. start_rtp_control sets the
 * read timeout and makes a shared wake event, then moves the worker's stop flag, the event, the
 * socket and the shared state into run_retransmit_responder on a named thread. The loop blocks on
 * the socket or the event and parses each datagram. It answers requests from the packet history
 * through one reused reply buffer, and posts a warning for malformed ones. Any other receive
 * failure stores stream_failed in the failure slot, wakes the stream loop and ends the thread.
 */
#include "engine/orchestration/rtp_control.hpp"

#include <span>
#include <utility>
#include <vector>

#include "engine/orchestration/retransmit_answer.hpp"
#include "engine/wire/retransmit_request.hpp"
#include "platform/thread_name.hpp"

namespace kestrune::engine {

namespace {

// A read that found nothing in time, or that a signal cut short: the next turn reads again.
bool is_quiet_read(const support::Error& error) {
  // Neither case is a failure; the loop only goes back and rechecks the stop flag.
  return support::is_timeout_error(error) || error.kind() == support::ErrorKind::interrupted;
}

}  // namespace

SessionExpected<support::StoppableWorker<void>> start_rtp_control(
    platform::UdpSocket control_socket, const platform::SocketAddress& reply_destination,
    std::shared_ptr<StreamStats> stats, std::shared_ptr<PacketHistory> history,
    std::shared_ptr<SessionShared> shared, std::shared_ptr<WorkerFailureSlot> failure,
    std::stop_source stream_wake) {
  const auto socket_failure =
      std::unexpected(SessionError::of(SessionErrorKind::network_error, SessionStage::control));
  if (!control_socket.set_read_timeout(kControlReadTimeout)) return socket_failure;
  auto wake = platform::WakeEvent::create_shared();
  if (!wake) return socket_failure;

  // The worker exists before the context so that its stop flag can move into the thread; the
  // thread handle is attached only once the spawn has succeeded.
  support::StoppableWorker<void> worker = platform::worker_woken_by(*wake);
  RetransmitResponderContext context{
      reply_destination,         worker.stop_flag(), std::move(*wake),
      std::move(control_socket), std::move(stats),   std::move(history),
      std::move(shared),         std::move(failure), std::move(stream_wake)};
  auto handle = platform::spawn_named("rt-control", [context = std::move(context)]() mutable {
    run_retransmit_responder(std::move(context));
  });
  if (!handle) {
    return std::unexpected(
        SessionError::of(SessionErrorKind::internal_error, SessionStage::control));
  }
  worker.attach(std::move(*handle));
  return worker;
}

void run_retransmit_responder(RetransmitResponderContext context) {
  // The buffer holds 65,535 bytes, the largest UDP payload, so no datagram is cut off; the reply's
  // capacity is reserved once and then reused on every turn.
  std::vector<std::uint8_t> buffer(kControlReceiveBufferBytes, 0);
  std::vector<std::uint8_t> reply;
  reply.reserve(kRetransmitReplyHeaderBytes + kControlReceiveBufferBytes);
  const auto send_reply = [&](std::span<const std::uint8_t> bytes) {
    return context.control_socket.send_to(bytes, context.reply_destination).has_value();
  };
  // Bounded by the stop flag, which is read after every wake-up, and the stop raises the event.
  while (!context.stop->load(std::memory_order_acquire)) {
    auto received = context.control_socket.recv_from_unless_woken(buffer, *context.wake);
    if (!received) {
      if (is_quiet_read(received.error())) continue;
      store_worker_failure(*context.failure, SessionError::of(SessionErrorKind::stream_failed,
                                                              SessionStage::control));
      // The failure is stored before the wake, so a stream loop woken by it always finds the
      // error.
      context.stream_wake.request_stop();
      return;
    }
    // An empty result means the wake event fired, not that a datagram arrived.
    if (!*received) continue;  // woken: the flag says why
    // Only the received bytes are parsed: a 16-byte datagram views buffer[0, 16), never stale
    // bytes beyond them.
    const auto datagram = std::span<const std::uint8_t>(buffer).first((*received)->size);
    const ControlDatagram parsed = parse_control_datagram(datagram);
    switch (parsed.kind) {
      case ControlDatagramKind::ignored:
        break;
      case ControlDatagramKind::malformed:
        post_session_warning(*context.shared, WarningCode::retransmit_malformed,
                             SessionStage::control, false);
        break;
      case ControlDatagramKind::request:
        answer_retransmit_request(parsed.request, *context.history, *context.stats, reply,
                                  send_reply);
        break;
    }
  }
}

}  // namespace kestrune::engine
