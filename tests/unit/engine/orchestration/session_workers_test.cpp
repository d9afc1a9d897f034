// Stopping a session's worker set within the shutdown deadline, with stand-in threads for
// "rt-sender" and "rt-control" that end promptly, late, or badly.

#include "engine/orchestration/session_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/core/session_id.hpp"
#include "platform/thread_name.hpp"
#include "support/thread.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrune::testing::wait_until;

// One row of the table below: how long each thread keeps running after it is told to end, what the
// rt-sender thread returns, how far away the shutdown deadline is, and what the stop is expected
// to report and record in the live session report.
struct WorkerCase {
  const char* name;
  std::chrono::milliseconds sender_lingers;   // after its channel closed
  std::chrono::milliseconds control_lingers;  // after its stop flag was set
  bool sender_ends_abnormally;
  SessionError sender_returns;
  std::chrono::milliseconds deadline_in;  // from the stop
  // Expected `report.late_workers`: how many threads were still running when their own wait limit
  // ran out, yet were joined anyway.
  std::uint32_t late;
  SessionError result;
  // Expected `shutdownForcedStages` in the live report; in every row here it equals `late`.
  std::uint32_t forced_stages;
  CleanupOutcome worker_cleanup;
};

// Lets gtest print the row's name rather than the struct's raw bytes when a case fails.
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class StopSessionWorkers : public ::testing::TestWithParam<WorkerCase> {};

// Checks the order of the stop. The rt-sender thread is stopped by closing its channel and is
// joined first. The rt-control thread is stopped by its flag and is joined after it. A thread that
// outlives its limit is still joined, and it is counted as late.
TEST_P(StopSessionWorkers, WaitsEachInTurnAndCountsTheLateOnes) {
  const WorkerCase& c = GetParam();
  auto shared = make_session_shared(make_session_id().value(), 0.5F);
  // The atomics are held in shared_ptrs so the threads' copies keep them alive, even if a thread
  // is still running when the test's locals go away.
  auto control_stop = std::make_shared<std::atomic<bool>>(false);
  auto sender_ended = std::make_shared<std::atomic<bool>>(false);
  auto control_saw_sender_ended = std::make_shared<std::atomic<bool>>(false);
  // The capacity is 8. `packets`, the sending end, goes to the worker set. `queue`, the receiving
  // end, goes to the rt-sender thread.
  auto [packets, queue] = support::channel<OutboundPacket>(8);

  auto sender = platform::spawn_named(
      "rt-sender", [queue = std::move(queue), c, sender_ended]() mutable -> SessionError {
        // Nothing is ever sent here, so the first `recv` that returns empty after the set closes
        // the channel ends the loop; the 1000 bound only caps it.
        for (int i = 0; i < 1000 && queue.recv(); ++i) {  // ends when the channel closes
        }
        // Sleeping here, after the close, is what makes the thread late. With a far deadline its
        // limit is 1 s, so 1500 ms is late and 0 ms is not.
        std::this_thread::sleep_for(c.sender_lingers);
        // Set before any return, including the abnormal end below, so rt-control can tell whether
        // this thread was over before its own stop came.
        sender_ended->store(true);
        // An abnormal end replaces the returned value: the report then gives `internal_error` at
        // `stream_worker`.
        if (c.sender_ends_abnormally) support::end_thread("sender broke");
        return c.sender_returns;
      });
  auto control = platform::spawn_named(
      "rt-control", [c, control_stop, sender_ended, control_saw_sender_ended] {
        (void)wait_until([&] { return control_stop->load(); }, 20s);
        // Captured at the moment of the stop, and checked below to prove that rt-sender had
        // already ended by then.
        control_saw_sender_ended->store(sender_ended->load());
        std::this_thread::sleep_for(c.control_lingers);
      });
  // Each spawn can fail; without both threads the rest of the test means nothing.
  ASSERT_TRUE(sender && control);

  SessionWorkers workers(std::move(packets), shared);
  workers.sender.attach(std::move(*sender));
  // The control worker holds the same flag the thread polls, so stopping the worker reaches the
  // thread.
  workers.control = support::StoppableWorker<void>(control_stop, std::move(*control));
  const auto stopped_at = Clock::now();
  // Returns only after every thread has been joined, late ones included.
  const WorkerStopReport report = stop_session_workers(workers, stopped_at + c.deadline_in);

  EXPECT_EQ(report.late_workers, c.late);
  EXPECT_EQ(report.sender_result, c.result);
  // No feedback worker is attached, so nothing failed and nothing was counted.
  EXPECT_EQ(report.feedback_failed, false);
  EXPECT_EQ(report.feedback.attempts, 0U);
  EXPECT_TRUE(control_saw_sender_ended->load());  // "rt-control" goes last
  // Stopping leaves nothing behind: both threads are joined and the packet sender is released.
  EXPECT_FALSE(workers.sender.has_thread() || workers.control.has_thread() || workers.packets);
  // A late worker is still joined, however long it takes.
  EXPECT_GE(Clock::now() - stopped_at, std::max(c.sender_lingers, c.control_lingers));
  const SessionReport live = *shared->live_report.lock();
  EXPECT_EQ(live.metrics.shutdownForcedStages, c.forced_stages);
  EXPECT_EQ(live.evidence.workerCleanup, c.worker_cleanup);
}

// A sender's own error passes through unchanged as `sender_result`.
const SessionError kSenderFailed{SessionErrorKind::stream_failed, SessionStage::stream_worker,
                                 true};

// Worked example for `BothLate`. Each thread runs 1200 ms past its stop. Each gets min(now + 10 s,
// now + 1 s) = 1 s when its turn comes. Both miss that limit, so `late` is 2, there are 2 forced
// stages, and cleanup is `forced`.
INSTANTIATE_TEST_SUITE_P(
    Workers, StopSessionWorkers,
    ::testing::Values(
        WorkerCase{"Prompt", 0ms, 0ms, false, SessionError::success(), 10s, 0,
                   SessionError::success(), 0, CleanupOutcome::completed},
        WorkerCase{"SenderFailedBeforeTheStop", 0ms, 0ms, false, kSenderFailed, 10s, 0,
                   kSenderFailed, 0, CleanupOutcome::completed},
        WorkerCase{"SenderEndedAbnormally", 0ms, 0ms, true, SessionError::success(), 10s, 0,
                   SessionError::of(SessionErrorKind::internal_error, SessionStage::stream_worker),
                   0, CleanupOutcome::completed},
        WorkerCase{"SenderLingers1500Ms", 1500ms, 0ms, false, SessionError::success(), 10s, 1,
                   SessionError::success(), 1, CleanupOutcome::forced},
        WorkerCase{"BothLate", 1200ms, 1200ms, false, SessionError::success(), 10s, 2,
                   SessionError::success(), 2, CleanupOutcome::forced},
        // Each gets min(deadline, now + 1 s): with the deadline 300 ms away a worker that takes
        // 600 ms is late, and the deadline has passed by the end.
        WorkerCase{"LateAgainstANearDeadline", 0ms, 600ms, false, SessionError::success(), 300ms, 1,
                   SessionError::success(), 1, CleanupOutcome::forced}),
    [](const auto& p) { return std::string(p.param.name); });

// The feedback worker goes first: it is off the control connection before the packet channel is
// closed and before "rt-control" is told to stop. What it counted and its failure flag are
// reported.
TEST(StopSessionWorkers, StopsTheFeedbackWorkerFirstAndReportsWhatItCounted) {
  auto shared = make_session_shared(make_session_id().value(), 0.5F);
  auto control_stop = std::make_shared<std::atomic<bool>>(false);
  auto channel_closed = std::make_shared<std::atomic<bool>>(false);
  auto [packets, queue] = support::channel<OutboundPacket>(8);
  auto sender = platform::spawn_named(
      "rt-sender", [queue = std::move(queue), channel_closed]() mutable -> SessionError {
        for (int i = 0; i < 1000 && queue.recv(); ++i) {  // ends when the channel closes
        }
        // Marks that the worker set closed the packet channel; the feedback thread reads this flag
        // when its own stop arrives.
        channel_closed->store(true);
        return SessionError::success();
      });
  ASSERT_TRUE(sender);

  FeedbackWorkerHandle feedback;
  // A fresh stop flag. The thread is attached only after it has been spawned with a copy of this
  // flag.
  feedback.worker = support::StoppableWorker<void>(support::make_stop_flag());
  feedback.failed = std::make_shared<std::atomic<bool>>(true);  // a POST failed earlier
  feedback.counters = std::make_shared<FeedbackCounters>();
  // The report must copy these counts as they are: 4 attempts made up of 2 succeeded, 1 rejected
  // and 1 transport failure.
  feedback.counters->attempts.store(4);
  feedback.counters->succeeded.store(2);
  feedback.counters->rejected.store(1);
  feedback.counters->transport_failures.store(1);
  // -1 means the feedback thread has not yet seen its stop; after that it stores 0 or 1.
  auto saw_channel_closed = std::make_shared<std::atomic<int>>(-1);
  auto saw_control_stop = std::make_shared<std::atomic<int>>(-1);
  auto thread =
      platform::spawn_named("rtsp-feedback", [stop = feedback.worker.stop_flag(), channel_closed,
                                              control_stop, saw_channel_closed, saw_control_stop] {
        (void)wait_until([&] { return stop->load(); }, 40s);
        // Both values are read at the instant this thread's stop is seen, so they show what had
        // been done before it.
        saw_channel_closed->store(channel_closed->load() ? 1 : 0);
        saw_control_stop->store(control_stop->load() ? 1 : 0);
      });
  ASSERT_TRUE(thread);
  feedback.worker.attach(std::move(*thread));

  SessionWorkers workers(std::move(packets), shared);
  workers.sender.attach(std::move(*sender));
  // A flag with no thread: stopping it only sets the flag.
  workers.control = support::StoppableWorker<void>(control_stop);
  workers.feedback.emplace(std::move(feedback));
  const WorkerStopReport report = stop_session_workers(workers, Clock::now() + 10s);

  // Both 0: the feedback thread was stopped before the channel closed and before rt-control's flag
  // was set.
  EXPECT_EQ(saw_channel_closed->load(), 0);
  EXPECT_EQ(saw_control_stop->load(), 0);
  EXPECT_TRUE(channel_closed->load());
  EXPECT_TRUE(report.feedback_failed);
  EXPECT_EQ(report.feedback.attempts, 4U);
  EXPECT_EQ(report.feedback.succeeded, 2U);
  EXPECT_EQ(report.feedback.rejected, 1U);
  EXPECT_EQ(report.feedback.transportFailures, 1U);
  EXPECT_EQ(report.late_workers, 0U);
  EXPECT_FALSE(workers.feedback || workers.sender.has_thread());
}

// The volume worker gets the same 1 s as the others to send the change it was handed; a request
// still waiting for its answer then is cancelled, and the worker counts as late.
TEST(StopSessionWorkers, AVolumeRequestStillWaitingAfterItsSecondIsCancelledAndCountsLate) {
  auto shared = make_session_shared(make_session_id().value(), 0.5F);
  auto [packets, queue] = support::channel<OutboundPacket>(8);
  auto requested = std::make_shared<std::atomic<bool>>(false);
  // The request never answers on its own; it fails only once its cancel source is set. The final
  // argument, 1, is the generation already applied.
  auto volume = VolumeWorker::spawn(
      [requested](float, CancelSource cancel) -> support::Status {
        requested->store(true);
        (void)wait_until([&] { return cancel.is_cancelled(); }, 20s);
        return support::fail("RTSP response cancelled");
      },
      shared, 1);
  ASSERT_TRUE(volume);
  // Generation 2 is newer than the applied 1, so the worker sends a request.
  volume->hand_on(2);
  // The request must already be waiting when the stop comes, or there would be nothing to cancel.
  ASSERT_TRUE(wait_until([&] { return requested->load(); }, 20s));

  SessionWorkers workers(std::move(packets), shared);
  workers.volume.emplace(std::move(*volume));
  const auto stopped_at = Clock::now();
  const WorkerStopReport report = stop_session_workers(workers, stopped_at + 10s);

  // The stop gave the request its full limit before cancelling it.
  EXPECT_GE(Clock::now() - stopped_at, kWorkerStopLimit);
  EXPECT_EQ(report.late_workers, 1U);
  EXPECT_FALSE(workers.volume);
  EXPECT_EQ(shared->live_report.lock()->evidence.workerCleanup, CleanupOutcome::forced);
}

// The stop is called with no threads and a deadline already 1 ms past. Nothing can be late, yet
// one forced stage is recorded, and cleanup still counts as completed.
TEST(StopSessionWorkers, APassedDeadlineCountsAForcedStageEvenWhenNoneWasLate) {
  auto shared = make_session_shared(make_session_id().value(), 0.5F);
  auto [packets, queue] = support::channel<OutboundPacket>(8);
  SessionWorkers workers(std::move(packets), shared);
  const WorkerStopReport report = stop_session_workers(workers, Clock::now() - 1ms);
  EXPECT_EQ(report.late_workers, 0U);
  EXPECT_EQ(shared->live_report.lock()->metrics.shutdownForcedStages, 1U);
  EXPECT_EQ(shared->live_report.lock()->evidence.workerCleanup, CleanupOutcome::completed);
}

TEST(StopSessionWorkers, DroppingAStoppedSetOnlySetsTheFlagAgain) {
  auto shared = make_session_shared(make_session_id().value(), 0.5F);
  auto control_stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto [packets, queue] = support::channel<OutboundPacket>(8);
    SessionWorkers workers(std::move(packets), shared);
    workers.control = support::StoppableWorker<void>(control_stop);
    (void)stop_session_workers(workers, Clock::now() + 10s);
    // Cleared after the stop, so that the flag being set below can only come from dropping the
    // set.
    control_stop->store(false);
  }
  EXPECT_TRUE(control_stop->load());
  // Dropping the set records no forced stage; it only sets the flag and arms the deadline.
  EXPECT_EQ(shared->live_report.lock()->metrics.shutdownForcedStages, 0U);
  EXPECT_TRUE(shared->deadline.lock()->has_value());  // the drop armed it
}

}  // namespace
}  // namespace kestrune::engine
