#pragma once
// "rt-control": answers the receiver's retransmission requests on the control socket from the
// packet history (retransmit_answer.hpp), counts what was asked for and resent, posts
// retransmit_malformed for requests of a bad length, and turns a fatal receive error into
// stream_failed at control in the WorkerFailureSlot. It blocks until a datagram arrives or its
// stop wakes it, so an idle stream never wakes it and a stop is seen at once. The 5 ms read
// timeout bounds only a read that found nothing after all (a datagram the kernel dropped on a bad
// checksum after reporting it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>

#include "engine/core/session_error.hpp"
#include "engine/core/session_shared.hpp"
#include "engine/orchestration/stream_stats.hpp"
#include "engine/orchestration/worker_failure_slot.hpp"
#include "engine/rtp/packet_history.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"
#include "platform/wake_event.hpp"
#include "support/stoppable_worker.hpp"

namespace kestrune::engine {

inline constexpr std::chrono::milliseconds kControlReadTimeout{5};
inline constexpr std::size_t kControlReceiveBufferBytes = 65'535;

// Everything the thread owns; its socket is closed when it ends.
struct RetransmitResponderContext {
  platform::SocketAddress reply_destination;  // receiver address, its controlPort
  support::StopFlag stop;
  std::shared_ptr<const platform::WakeEvent> wake;  // raised by the stop
  platform::UdpSocket control_socket;  // a second duplicate of the session's control socket
  std::shared_ptr<StreamStats> stats;
  std::shared_ptr<PacketHistory> history;
  std::shared_ptr<SessionShared> shared;  // for its warnings
  std::shared_ptr<WorkerFailureSlot> failure;
  std::stop_source stream_wake;  // requested once a failure is stored, for the stream loop
};

// Sets the socket's read timeout to kControlReadTimeout, makes the wake event and spawns
// "rt-control": the worker, whose stop sets its flag and raises the event. Failures: the timeout
// or the event, network_error at control; the spawn, internal_error at control. `stream_wake` is
// requested after a failure is stored, so a stream loop waiting for room in the packet channel
// sees it at once.
[[nodiscard]] SessionExpected<support::StoppableWorker<void>> start_rtp_control(
    platform::UdpSocket control_socket, const platform::SocketAddress& reply_destination,
    std::shared_ptr<StreamStats> stats, std::shared_ptr<PacketHistory> history,
    std::shared_ptr<SessionShared> shared, std::shared_ptr<WorkerFailureSlot> failure,
    std::stop_source stream_wake);

// The thread body; runs until the stop flag is seen or a receive fails for another reason than
// its timeout.
void run_retransmit_responder(RetransmitResponderContext context);

}  // namespace kestrune::engine
