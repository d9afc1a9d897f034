#pragma once
// The running worker set of a session: the packet channel's sending end, "rt-sender",
// "rt-control" with its stop flag, the feedback worker and the volume worker. They are stopped in
// a fixed order, each within the session's shutdown deadline: the feedback worker first, then the
// volume worker, which still sends a change it was handed (both before a teardown request needs
// the control connection); then the packet channel is closed and "rt-sender" sends what is still
// queued, then "rt-control". A worker given min(deadline, now + 1 s) that has not ended by then
// counts as late (the volume worker's request is then cancelled); it is waited for until the
// deadline and joined anyway.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/core/session_error.hpp"
#include "engine/core/session_report_rules.hpp"
#include "engine/core/session_shared.hpp"
#include "engine/orchestration/outbound_packet.hpp"
#include "engine/orchestration/volume_worker.hpp"
#include "engine/session/feedback_worker.hpp"
#include "support/channel.hpp"
#include "support/stoppable_worker.hpp"

namespace kestrune::engine {

inline constexpr std::chrono::seconds kWorkerStopLimit{1};

// Move-only. Dropping it is drop_session_workers.
struct SessionWorkers {
  SessionWorkers(support::Sender<OutboundPacket> packets, std::shared_ptr<SessionShared> shared);
  SessionWorkers(SessionWorkers&&) noexcept = default;
  SessionWorkers& operator=(SessionWorkers&&) = delete;
  ~SessionWorkers();

  std::optional<support::Sender<OutboundPacket>> packets;  // taken out when the channel closes
  std::shared_ptr<SessionShared> shared;
  // "rt-sender" has no stop flag: closing the packet channel is its stop.
  support::StoppableWorker<SessionError> sender;
  support::StoppableWorker<void> control;  // "rt-control", with its flag and wake-up
  std::optional<FeedbackWorkerHandle> feedback;
  std::optional<VolumeWorker> volume;
};

struct WorkerStopReport {
  FeedbackTotals feedback;  // zero without a feedback worker
  bool feedback_failed = false;
  // "rt-sender"'s result: success when it ended normally or never ran; internal_error at
  // stream_worker when it ended abnormally.
  SessionError sender_result;
  std::uint32_t late_workers = 0;
};

// Stops and joins every worker still in the set (see the header comment). Then, when a worker was
// late or the deadline has passed, adds max(late, 1) forced shutdown stages, and records the
// worker cleanup (forced when a worker was late).
WorkerStopReport stop_session_workers(SessionWorkers& workers, Instant deadline);

// The end of a worker set's life: stop_session_workers with the shutdown deadline (armed now if
// need be), its report discarded. A set already stopped only sets the rt-control stop flag again,
// and adds one forced stage when the deadline has passed by then.
void drop_session_workers(SessionWorkers& workers);

}  // namespace kestrune::engine
