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
  constexpr int kPasses = 20000;
  constexpr int kReplacements = 200;
  ObserverHook<int> hook;
  std::atomic<long> calls{0};
  const auto counting = [&calls](int n) { calls.fetch_add(n, std::memory_order_relaxed); };
  hook.install(counting);

  std::vector<std::thread> passing;
  for (int t = 0; t < kThreads; ++t) {
    passing.emplace_back([&hook] {
      for (int i = 0; i < kPasses; ++i) hook.notify(1);
    });
  }
  for (int i = 0; i < kReplacements; ++i) hook.install(counting);
  for (std::thread& thread : passing) thread.join();

  EXPECT_EQ(calls.load(), long{kThreads} * kPasses);
}

}  // namespace
}  // namespace kestrune::support
