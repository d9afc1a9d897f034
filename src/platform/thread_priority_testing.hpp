#pragma once
// Test seams of the thread priority, for tests and benchmarks that compare a raised thread with a
// normal one. Built into the platform's testing library; included only by tests and benchmarks.

#include "platform/thread_priority.hpp"

namespace kestrune::platform {

// raise_current_thread_priority without its line on standard error.
ThreadPriority raise_current_thread_priority_quietly();

// Puts the calling thread back to SCHED_OTHER at nice 0 (what a thread that was raised had
// before).
void reset_current_thread_priority();

}  // namespace kestrune::platform
