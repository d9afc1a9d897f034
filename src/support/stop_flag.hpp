#pragma once
// A stop request shared by whoever may set it and whoever watches it: a worker's owner and the
// worker's body, a session and the sound server calls made on its behalf. Setting it is a release
// store, watching it an acquire load. A null flag is never set.

#include <atomic>
#include <memory>

namespace kestrune::support {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A new flag, not set.
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline bool stop_requested(const StopFlag& stop) {
  return stop != nullptr && stop->load(std::memory_order_acquire);
}

}  // namespace kestrune::support
