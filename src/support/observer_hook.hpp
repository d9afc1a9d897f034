#pragma once
// A process-wide place for one observer that only tests install, at a point the program passes
// often (every standard error line, every start point). Passing it costs one atomic load while
// no observer is installed; nothing is locked. An observer once installed is kept until the
// process ends, so a thread that has just loaded it may still call it after it was replaced
// (which is why only tests install: every install keeps its observer for good). Trivially
// destructible, so a thread that outlives static destruction can still pass it.

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrune::support {

template <class... Args>
class ObserverHook {
 public:
  using Observer = std::function<void(Args...)>;

  constexpr ObserverHook() = default;
  ObserverHook(const ObserverHook&) = delete;
  ObserverHook& operator=(const ObserverHook&) = delete;

  // Calls the installed observer, if any, on the calling thread.
  void notify(Args... args) const {
    if (const Observer* observer = current_.load(std::memory_order_acquire)) {
      (*observer)(std::forward<Args>(args)...);
    }
  }

  // Installs `observer` in place of the one before (empty: none).
  void install(Observer observer) {
    std::lock_guard<std::mutex> lock(install_mutex_);
    const Observer* next = nullptr;
    if (observer) {
      kept_ = new Kept{std::move(observer), kept_};
      next = &kept_->observer;
    }
    current_.store(next, std::memory_order_release);
  }

 private:
  struct Kept {
    Observer observer;
    Kept* older;
  };

  std::atomic<const Observer*> current_{nullptr};
  // Every observer ever installed in a hook of this type, newest first: held by a static, so
  // reachable to the end (never a leak), whatever the hook's own lifetime.
  static inline std::mutex install_mutex_;
  static inline Kept* kept_ = nullptr;  // guarded by install_mutex_
};

static_assert(std::is_trivially_destructible_v<ObserverHook<>>);

}  // namespace kestrune::support
