#pragma once
// A stop that meets a receiver's answer: `stop` is called on the thread that read the answer to a
// request, right after it was read and before the caller judges it, as when the host's stop
// arrives just as the answer does. The moment is the exchange's "rtsp method=<METHOD> " line on
// standard error, which the exchange writes before it returns. One per process at a time, destroyed
// once the threads that write such lines are done.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/stderr_log_testing.hpp"

namespace kestrune::testing {

class StopOnAnswer {
 public:
  // Calls `stop` once, at the answer to the first request of `method` after `skip` of them.
  StopOnAnswer(std::string_view method, std::size_t skip, std::function<void()> stop)
      : prefix_("rtsp method=" + std::string(method) + " "), skip_(skip), stop_(std::move(stop)) {
    platform::set_stderr_observer_for_testing([this](std::string_view line) {
      // Only the thread that sent the request writes its line; others may write other lines.
      if (!line.starts_with(prefix_)) return;
      if (seen_.fetch_add(1) == skip_) stop_();
    });
  }
  StopOnAnswer(const StopOnAnswer&) = delete;
  StopOnAnswer& operator=(const StopOnAnswer&) = delete;
  ~StopOnAnswer() { platform::set_stderr_observer_for_testing({}); }

  // Whether the answer was read and the stop requested.
  bool stopped() const { return seen_.load() > skip_; }

 private:
  const std::string prefix_;
  const std::size_t skip_;
  const std::function<void()> stop_;
  std::atomic<std::size_t> seen_{0};
};

}  // namespace kestrune::testing
