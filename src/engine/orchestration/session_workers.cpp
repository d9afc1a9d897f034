#include "engine/orchestration/session_workers.hpp"

#include <algorithm>
#include <utility>

#include "engine/core/session_report_merge.hpp"

namespace kestrune::engine {

namespace {

using Clock = std::chrono::steady_clock;

Instant worker_limit(Instant deadline) {
  return std::min(deadline, Clock::now() + kWorkerStopLimit);
}

// Stops a worker the runner stops itself (its flag, when it has one) and waits for it: until its
// own limit, then (counted late) until the deadline; then joins it whatever the waits found.
// Whether it was late, and what the join gave.
template <class R>
std::pair<bool, support::Result<R>> stop_then_join(support::StoppableWorker<R>& worker,
                                                   Instant deadline) {
  const bool late = !worker.stop_and_wait_until(worker_limit(deadline));
  if (late) (void)worker.wait_until(deadline);
  return {late, worker.join()};
}

}  // namespace

SessionWorkers::SessionWorkers(support::Sender<OutboundPacket> packets_end,
                               std::shared_ptr<SessionShared> session)
    : packets(std::move(packets_end)), shared(std::move(session)) {}

SessionWorkers::~SessionWorkers() { drop_session_workers(*this); }

WorkerStopReport stop_session_workers(SessionWorkers& workers, Instant deadline) {
  WorkerStopReport report;

  if (workers.feedback) {
    FeedbackWorkerHandle& feedback = *workers.feedback;
    if (!stop_feedback_worker(feedback, worker_limit(deadline))) ++report.late_workers;
    report.feedback = feedback.counters->totals();
    report.feedback_failed = feedback.failed->load(std::memory_order_acquire);
    workers.feedback.reset();
  }

  if (workers.volume) {
    if (!workers.volume->finish(worker_limit(deadline), deadline)) ++report.late_workers;
    workers.volume.reset();
  }

  workers.packets.reset();  // "rt-sender" sends what is queued, then ends

  if (workers.sender.has_thread()) {
    const auto [late, joined] = stop_then_join(workers.sender, deadline);
    if (late) ++report.late_workers;
    report.sender_result =
        joined ? *joined
               : SessionError::of(SessionErrorKind::internal_error, SessionStage::stream_worker);
  }

  // An abnormal end of "rt-control" changes nothing here; its flag is set even when it never ran.
  if (!workers.control.has_thread()) {
    workers.control.request_stop();
  } else if (stop_then_join(workers.control, deadline).first) {
    ++report.late_workers;
  }

  if (report.late_workers > 0 || Clock::now() > deadline) {
    add_forced_shutdown_stages(*workers.shared, report.late_workers);
  }
  record_worker_cleanup(*workers.shared, report.late_workers);
  return report;
}

void drop_session_workers(SessionWorkers& workers) {
  if (!workers.shared) return;  // moved from
  (void)stop_session_workers(workers, shutdown_deadline(*workers.shared));
  workers.shared.reset();
}

}  // namespace kestrune::engine
