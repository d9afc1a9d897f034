#pragma once
// A wake-up that one thread raises to end another's wait at once. A worker that blocks on its
// socket or sleeps waits on this event as well, so its stop raises the event instead of the
// worker waking every few milliseconds to look at a flag. Once raised it stays raised (a stop is
// never taken back): a wait that begins after the raise returns at once. Raising never blocks and
// never fails, from any thread, also while another thread waits. An eventfd.

#include <chrono>
#include <memory>

#include "platform/unique_fd.hpp"
#include "support/error.hpp"
#include "support/stoppable_worker.hpp"

namespace kestrune::platform {

class WakeEvent {
 public:
  [[nodiscard]] static support::Result<WakeEvent> create();
  // A new event for a worker's body to wait on and its stop to raise, shared by the two.
  [[nodiscard]] static support::Result<std::shared_ptr<const WakeEvent>> create_shared();

  void raise() const;

  // Waits until the event is raised or `timeout` has passed (a signal may end the wait early);
  // whether it is raised.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout) const;

  int native_handle() const { return fd_.get(); }

 private:
  explicit WakeEvent(int fd) : fd_(fd) {}

  UniqueFd fd_;
};

// A worker with a new stop flag, whose stop also raises `wake`; its thread comes with attach.
support::StoppableWorker<void> worker_woken_by(std::shared_ptr<const WakeEvent> wake);

}  // namespace kestrune::platform
