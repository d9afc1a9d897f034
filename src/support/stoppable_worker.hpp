#pragma once
// A worker thread that is told to end through a stop flag it shares with its body. The body reads
// the flag (the shared pointer it was given) often enough to end soon after it is set; the owner
// holds the same flag and the thread's join handle. Stopping sets the flag, waits for the thread
// up to a deadline in 1 ms polls, then joins it whatever the wait found: whether it had finished
// in time is what the callers turn into their shutdown evidence (completed or forced). The join
// itself is not bounded, so a body that ignores its flag keeps the owner waiting until it ends; an
// abnormal end is discarded by the stop. A body that waits on something else between its looks
// at the flag (a socket, a sleep) is given a waker, which the stop runs right after setting the
// flag to end that wait, so the body sees the flag at once instead of at its next timeout. A
// deadline already past gets one look, taken before the stop: whether the thread had ended
// already, which a body that the stop wakes at once could otherwise turn either way. A worker
// dropped while it holds a thread is stopped with a deadline of now: one look, then the join, so
// no thread outlives its owner. A moved-from worker holds neither flag nor thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "support/error.hpp"
#include "support/stop_flag.hpp"
#include "support/thread.hpp"

namespace kestrune::support {

inline constexpr std::chrono::milliseconds kWorkerPollInterval{1};

// Ends the body's wait on something other than its flag; must not block.
using StopWaker = std::function<void()>;

// Polls every 1 ms until the thread has finished or the deadline has come; whether it finished.
// A deadline already past looks once.
template <class R>
bool wait_until_finished(const JoinHandle<R>& thread,
                         std::chrono::steady_clock::time_point deadline) {
  while (!thread.is_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kWorkerPollInterval);
  }
  return thread.is_finished();
}

template <class R>
class StoppableWorker {
 public:
  // Neither flag nor thread: stopping it does nothing and is done at once.
  StoppableWorker() = default;
  // The flag (and its waker) alone; the thread comes later (attach), or never.
  explicit StoppableWorker(StopFlag stop, StopWaker wake = {})
      : stop_(std::move(stop)), wake_(std::move(wake)) {}
  StoppableWorker(StopFlag stop, JoinHandle<R> thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}

  StoppableWorker(StoppableWorker&& other) noexcept
      : stop_(std::move(other.stop_)),
        wake_(std::exchange(other.wake_, nullptr)),
        thread_(std::exchange(other.thread_, std::nullopt)) {}
  // Stops this worker's own thread first (as the destructor does), then takes the other's.
  StoppableWorker& operator=(StoppableWorker&& other) noexcept {
    if (this != &other) {
      if (thread_) (void)stop_and_join(std::chrono::steady_clock::now());
      stop_ = std::move(other.stop_);
      wake_ = std::exchange(other.wake_, nullptr);
      thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
  }
  StoppableWorker(const StoppableWorker&) = delete;
  StoppableWorker& operator=(const StoppableWorker&) = delete;
  ~StoppableWorker() {
    if (thread_) (void)stop_and_join(std::chrono::steady_clock::now());
  }

  // Hands the worker its thread; one it held before is let run on unjoined, so attach only to a
  // worker without one.
  void attach(JoinHandle<R> thread) { thread_.emplace(std::move(thread)); }

  // The shared flag (empty for a worker made without one), for the body and for onlookers.
  const StopFlag& stop_flag() const { return stop_; }

  // Sets the flag and runs the waker; never waits.
  void request_stop() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (wake_) wake_();
  }

  // Whether a thread is held (started and not yet joined).
  bool has_thread() const { return thread_.has_value(); }

  // Whether the thread has ended (true without one); never waits.
  bool finished() const { return !thread_ || thread_->is_finished(); }

  // wait_until_finished on the thread; true without one. Does not set the flag.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    return !thread_ || wait_until_finished(*thread_, deadline);
  }

  // Joins the thread and lets the handle go: its value, or the error of an abnormal end (or of
  // a worker that holds no thread).
  Result<R> join() {
    if (!thread_) return fail("join a worker that holds no thread");
    Result<R> joined = thread_->join();
    thread_.reset();
    return joined;
  }

  // Sets the flag and waits as wait_until; for a deadline already past, looks once before the
  // flag is set instead. Whether the thread had finished by the deadline (true without one).
  // Does not join.
  bool stop_and_wait_until(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const bool ended = finished();
      request_stop();
      return ended;
    }
    request_stop();
    return wait_until(deadline);
  }

  // stop_and_wait_until, then joins a thread held (discarding an abnormal end) and lets the
  // handle go. Whether it had finished by the deadline.
  bool stop_and_join(std::chrono::steady_clock::time_point deadline) {
    const bool in_time = stop_and_wait_until(deadline);
    if (thread_) (void)join();
    return in_time;
  }

 private:
  StopFlag stop_;
  StopWaker wake_;
  std::optional<JoinHandle<R>> thread_;
};

}  // namespace kestrune::support
