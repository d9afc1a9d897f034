/*
 * Backs WakeEvent with a non-blocking eventfd whose counter is only ever increased and never read.
 * Once raised, the descriptor stays readable, so every later poll on it returns at once.
 * create_shared puts one event behind a shared pointer, and worker_woken_by gives a worker a stop
 * that raises that event.
 */
#include "platform/wake_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace kestrune::platform {

support::Result<WakeEvent> WakeEvent::create() {
  // EFD_NONBLOCK makes a write at the counter's limit fail with EAGAIN instead of blocking the
  // raising thread.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return support::fail(support::Error::from_errno("create wake event", errno));
  return WakeEvent(fd);
}

support::Result<std::shared_ptr<const WakeEvent>> WakeEvent::create_shared() {
  auto event = create();
  if (!event) return support::fail(std::move(event).error());
  // The event is moved into the shared object, which from then on owns the descriptor.
  return std::make_shared<const WakeEvent>(std::move(*event));
}

support::StoppableWorker<void> worker_woken_by(std::shared_ptr<const WakeEvent> wake) {
  return support::StoppableWorker<void>(support::make_stop_flag(),
                                        [wake = std::move(wake)] { wake->raise(); });
}

void WakeEvent::raise() const {
  // Nobody reads the counter, so it stays readable; a write can only fail once it is near 2^64,
  // and then the event is raised already.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof(one));
}

bool WakeEvent::wait_for(std::chrono::nanoseconds timeout) const {
  // A negative timeout is clamped to 0, which makes the wait a single check. For example,
  // 1'500'000'000 ns becomes {1 s, 500'000'000 ns}.
  const std::int64_t ns = std::max<std::int64_t>(0, timeout.count());
  const timespec limit{static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
  pollfd entry{fd_.get(), POLLIN, 0};
  // ppoll returns 0 on timeout and -1 when a signal ends it; both give false.
  return ::ppoll(&entry, 1, &limit, nullptr) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace kestrune::platform
