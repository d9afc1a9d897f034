#pragma once
// What a connect, an exchange or an exact read looks at before every wait: the session's
// stop-requested flag, a worker's own stop flag, a rule of the caller's, or nothing. A set flag
// cancels; nothing never cancels. What it looks at is owned elsewhere and must outlive every
// operation given this source.

#include <atomic>
#include <functional>

namespace kestrune::engine {

class CancelSource {
 public:
  // Never cancels.
  CancelSource() = default;
  explicit CancelSource(const std::atomic<bool>* flag) : flag_(flag) {}
  // Cancels when `rule` says so; it is asked on the operation's own thread, at every look.
  explicit CancelSource(const std::function<bool()>* rule) : rule_(rule) {}

  static CancelSource none() { return CancelSource(); }

  bool is_cancelled() const {
    if (rule_ != nullptr) return (*rule_)();
    return flag_ != nullptr && flag_->load(std::memory_order_acquire);
  }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  const std::function<bool()>* rule_ = nullptr;
};

}  // namespace kestrune::engine
