#pragma once
// What a connect, an exchange or an exact read looks at before every wait: the session's
// stop-requested flag, a worker's own stop flag, both, or nothing. A set flag cancels; nothing
// never cancels. The flags are owned elsewhere and must outlive every operation given this source.

#include <atomic>

namespace kestrune::engine {

class CancelSource {
 public:
  // Never cancels.
  CancelSource() = default;
  explicit CancelSource(const std::atomic<bool>* flag) : flag_(flag) {}
  // Cancels once either flag is set.
  CancelSource(const std::atomic<bool>* flag, const std::atomic<bool>* other)
      : flag_(flag), other_(other) {}

  static CancelSource none() { return CancelSource(); }

  bool is_cancelled() const { return is_set(flag_) || is_set(other_); }

 private:
  static bool is_set(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load(std::memory_order_acquire);
  }

  const std::atomic<bool>* flag_ = nullptr;
  const std::atomic<bool>* other_ = nullptr;
};

}  // namespace kestrune::engine
