#pragma once
// Whether a thread of this process wakes up while it has nothing to do: the kernel counts every
// time a thread blocked and was woken again (its voluntary context switches), so a worker that
// waits with a timeout to look at a flag shows one per timeout, and one that blocks until it is
// woken shows none, however busy the machine is.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>

namespace kestrune::testing {

// The ids of this process's threads now.
std::set<pid_t> thread_ids();

// The thread's voluntary context switches so far; nothing when it is gone.
std::optional<std::uint64_t> voluntary_switches(pid_t tid);

// Whether the thread is asleep now (blocked in a wait).
bool thread_asleep(pid_t tid);

// Runs `start` and returns the id of the one thread that appeared meanwhile; nothing when none or
// several did. A thread is started and joined first, so that a sanitizer's helper thread, which
// comes with the process's first thread, is there before.
template <class Start>
std::optional<pid_t> thread_started_by(Start&& start) {
  std::thread([] {}).join();
  const std::set<pid_t> before = thread_ids();
  start();
  std::optional<pid_t> started;
  for (const pid_t tid : thread_ids()) {
    if (before.contains(tid)) continue;
    if (started) return std::nullopt;
    started = tid;
  }
  return started;
}

// How many times the thread woke up over `window`; nothing when it was gone before the end. Call
// it once the thread is asleep, or its first sleep counts too.
inline std::optional<std::uint64_t> wakeups_over(pid_t tid, std::chrono::milliseconds window) {
  const auto before = voluntary_switches(tid);
  std::this_thread::sleep_for(window);
  const auto after = voluntary_switches(tid);
  if (!before || !after) return std::nullopt;
  return *after - *before;
}

}  // namespace kestrune::testing
