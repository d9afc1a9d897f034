#include "support/observer_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::support {
namespace {

TEST(ObserverHook, TellsTheObserverInstalledLastAndNoneOnceRemoved) {
  ObserverHook<const std::string&, int> hook;
  std::vector<std::string> told;
  hook.notify("before any", 0);

  hook.install(
      [&](const std::string& text, int n) { told.push_back("first " + text + std::to_string(n)); });
  hook.notify("a", 1);
  hook.install([&](const std::string& text, int n) {
    told.push_back("second " + text + std::to_string(n));
  });
  hook.notify("b", 2);
  hook.install(nullptr);
  hook.notify("after removal", 3);

  EXPECT_EQ(told, (std::vector<std::string>{"first a1", "second b2"}));
}

// Threads pass the hook while the observer is replaced again and again: every pass reaches an
// observer (one is installed throughout), and none is freed while a thread may still call it
// (the sanitizer builds see a use after free or a race).
TEST(ObserverHook, ReplacingItWhileOtherThreadsPassIsSafe) {
  constexpr int kThreads = 4;
  constexpr long kMaxPassesEach = 1'000'000;
  constexpr int kReplacements = 500;
  ObserverHook<int> hook;
  std::atomic<long> calls{0};
  // Reads its captured text throughout the call, so a replacement can land while a call runs.
  const auto counting = [&calls, text = std::string(2048, 'x')](int n) {
    long sum = 0;
    for (const char c : text) sum += c;
    calls.fetch_add(sum > 0 ? n : 0, std::memory_order_relaxed);
  };
  hook.install(counting);

  std::atomic<bool> replaced_all{false};
  std::atomic<long> passes{0};
  std::vector<std::thread> passing;
  for (int t = 0; t < kThreads; ++t) {
    passing.emplace_back([&] {
      long mine = 0;
      while (!replaced_all.load() && mine < kMaxPassesEach) {
        hook.notify(1);
        ++mine;
      }
      passes.fetch_add(mine);
    });
  }
  for (int i = 0; i < kReplacements; ++i) {
    hook.install(counting);
    std::this_thread::yield();
  }
  replaced_all.store(true);
  for (std::thread& thread : passing) thread.join();

  EXPECT_EQ(calls.load(), passes.load());
}

}  // namespace
}  // namespace kestrune::support
