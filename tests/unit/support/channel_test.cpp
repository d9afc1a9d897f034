/*
 * Exercises bounded, rendezvous (capacity zero) and unbounded channels with one or more senders.
 * It covers ordering, blocking and waking of senders that find the channel full, the wake-room
 * threshold, disconnection from either side, receive timeouts and concurrent producers. Blocking
 * is observed from a second thread through std::async futures: a wait_for that times out shows the
 * call is still blocked, and kHang bounds every wait that must end. Senders are copied into the
 * async lambdas, so each thread holds its own handle.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_wakeups.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune::support {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::wait_until;

// Generous bounds: these only guard against a hang, never measure speed.
constexpr auto kHang = 10s;

// Capacity 4 holds both values, and closing tx still leaves `second` open, so the channel stays
// connected.
TEST(Channel, DeliversInOrderThenDisconnectsAfterLastSender) {
  auto [tx, rx] = channel<int>(4);
  auto second = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  tx.close();
  EXPECT_EQ(rx.recv().value(), 1);
  second.close();
  EXPECT_EQ(rx.recv().value(), 2);  // queued values survive the senders
  // Disconnected is reported only once both senders are closed and the queue is drained.
  EXPECT_EQ(rx.recv().error(), RecvError::disconnected);
}

TEST(Channel, FullChannelBlocksUntilTheReceiverTakesOne) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // try_send does not block; with both places filled it reports full instead.
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::full);

  std::atomic<bool> third_sent{false};
  auto blocked = std::async(std::launch::async, [&, sender = tx]() mutable {
    const bool ok = sender.send(3);
    third_sent = true;
    return ok;
  });
  // A future still pending after 100 ms is taken as the send being blocked on the full channel.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(third_sent);
  // Taking one value frees a place, which must wake the blocked sender; its 3 then queues behind
  // 2.
  EXPECT_EQ(rx.recv().value(), 1);
  ASSERT_EQ(blocked.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
}

TEST(Channel, ASenderThatFoundItFullWakesOnceItsRoomIsFree) {
  struct Case {
    std::size_t wake_room;  // as asked for
    int takes_to_wake;      // as clamped to 1 ... capacity
  };
  constexpr int kCapacity = 4;
  // The wake room is clamped to 1 ... capacity: for example, {0, 1} means a wake room of 0 acts as
  // 1, so one take wakes the sender, and {9, 4} means 9 acts as the capacity of 4, so the channel
  // must be emptied first.
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{0, 1}, Case{9, 4}}) {
    SCOPED_TRACE("wake_room " + std::to_string(c.wake_room));
    auto [tx, rx] = channel<int>(kCapacity, c.wake_room);
    for (int i = 0; i < kCapacity; ++i) ASSERT_TRUE(tx.send(i));
    auto blocked =
        std::async(std::launch::async, [sender = tx]() mutable { return sender.send(kCapacity); });
    for (int taken = 0; taken < c.takes_to_wake; ++taken) {
      // Checked before every take, this shows the sender stays blocked until exactly takes_to_wake
      // values have been taken.
      EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "after " << taken;
      EXPECT_EQ(rx.recv().value(), taken);
    }
    ASSERT_EQ(blocked.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    // A send that finds room goes in at once, whatever the wake room.
    if (c.takes_to_wake > 1) {
      // The woken sender's value filled one of the freed places; with takes_to_wake above 1 at
      // least one more is free, so this succeeds.
      EXPECT_TRUE(tx.try_send(kCapacity + 1));
    }
    // The rest of the first fill, then the woken sender's kCapacity, come out in send order.
    for (int next = c.takes_to_wake; next <= kCapacity; ++next) EXPECT_EQ(rx.recv().value(), next);
  }
}

// A sender that waits for room in a full channel goes on once its wake room is free, once the
// receiver is gone, or once its interrupt is requested, whichever comes first; it tells whether a
// send would now find room. Before that it waits, however few places short of its room it is.
TEST(Channel, WaitForRoomEndsWithItsRoomTheReceiverOrItsInterrupt) {
  struct Case {
    const char* name;
    int taken_first;  // fewer than the wake room of 4
    void (*end_the_wait)(Receiver<int>&, std::stop_source&);
    bool room;
  };
  const auto take_one = [](Receiver<int>& rx, std::stop_source&) { EXPECT_TRUE(rx.recv()); };
  const auto close = [](Receiver<int>& rx, std::stop_source&) { rx.close(); };
  const auto interrupt = [](Receiver<int>&, std::stop_source& s) { s.request_stop(); };
  // In "the interrupt, short of the wake room", 3 of 8 places are free, fewer than the wake room
  // of 4, yet the interrupted wait returns true because a send would now find room; "still full"
  // returns false.
  const Case cases[] = {
      {"the wake room free", 3, take_one, true},
      {"the receiver gone", 3, close, false},
      {"the interrupt, still full", 0, interrupt, false},
      {"the interrupt, short of the wake room", 3, interrupt, true},
  };
  constexpr int kCapacity = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(kCapacity, 4);
    for (int i = 0; i < kCapacity; ++i) ASSERT_TRUE(tx.send(i));
    std::stop_source stop;
    // Holds the waiter's thread id so the test can see it actually asleep rather than sleeping for
    // a fixed time; 0 means not yet set.
    std::atomic<pid_t> waiter{0};
    auto waiting = std::async(std::launch::async, [&tx, &waiter, token = stop.get_token()] {
      waiter = ::gettid();
      return tx.wait_for_room(token);
    });
    // Asleep in its wait: it found the channel full.
    EXPECT_TRUE(wait_until([&] { return waiter != 0 && testing::thread_asleep(waiter); }, kHang));
    for (int taken = 0; taken < c.taken_first; ++taken) EXPECT_TRUE(rx.recv());
    // Taking fewer than the wake room, or nothing, must leave the waiter still waiting.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    c.end_the_wait(rx, stop);
    const bool ended = waiting.wait_for(kHang) == std::future_status::ready;
    // Without this, a waiter that never ended would block waiting.get() and the future's
    // destructor.
    if (!ended) rx.close();  // lets the waiter go
    EXPECT_TRUE(ended);
    EXPECT_EQ(waiting.get(), c.room);
  }
}

// wait_for_room returns at once when a place is free, with or without an interrupt; with the
// channel full and the interrupt already requested, it returns false without sleeping.
TEST(Channel, WaitForRoomDoesNotWaitWithRoomOrAnInterruptAlreadyRequested) {
  auto [tx, rx] = channel<int>(2, 2);
  std::stop_source interrupt;
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.wait_for_room(interrupt.get_token()));  // one place free
  ASSERT_TRUE(tx.send(2));
  interrupt.request_stop();
  EXPECT_FALSE(tx.wait_for_room(interrupt.get_token()));  // full, and never waits now
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_TRUE(tx.wait_for_room(interrupt.get_token()));  // room, interrupt or not
  EXPECT_TRUE(tx.try_send(3));
}

TEST(Channel, DroppingTheReceiverWakesEveryBlockedSender) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(0));
  std::vector<std::future<bool>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(
        std::async(std::launch::async, [sender = tx, i]() mutable { return sender.send(i); }));
  }
  // The sleep lets the three senders block on the full channel before the close, so the close has
  // to wake them.
  std::this_thread::sleep_for(50ms);
  rx.close();
  for (auto& sender : senders) {
    ASSERT_EQ(sender.wait_for(kHang), std::future_status::ready);
    EXPECT_FALSE(sender.get());
  }
  // After the receiver closes, every sender handle sees the channel disconnected, including the
  // one that never blocked.
  EXPECT_EQ(tx.try_send(9).error(), TrySendError::disconnected);
}

TEST(Channel, DroppingTheLastSenderWakesABlockedReceiver) {
  auto [tx, rx] = channel<int>(1);
  auto waiting = std::async(std::launch::async, [&] { return rx.recv(); });
  std::this_thread::sleep_for(50ms);
  tx.close();
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), RecvError::disconnected);
}

TEST(Channel, ReceiveTimeoutAndEmpty) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  const auto start = std::chrono::steady_clock::now();
  // recv_timeout waits the full 30 ms before reporting a timeout, while try_recv reports empty
  // without waiting.
  EXPECT_EQ(rx.recv_timeout(30ms).error(), RecvError::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(tx.send(5));
  // A timeout too large to add to now saturates instead of overflowing into the past.
  EXPECT_EQ(rx.recv_timeout(std::chrono::steady_clock::duration::max()).value(), 5);
}

TEST(Channel, RendezvousSendWaitsForTheReceiver) {
  // Capacity 0 has no buffer: a send completes only when a receiver takes the value.
  auto [tx, rx] = channel<std::string>(0);
  // With no receiver waiting there is nowhere for the value to go, so try_send reports full.
  EXPECT_EQ(tx.try_send("nobody waiting").error(), TrySendError::full);

  std::atomic<bool> handed_over{false};
  auto sender = std::async(std::launch::async, [&, s = tx]() mutable {
    const bool ok = s.send("gate");
    handed_over = true;
    return ok;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(handed_over) << "a rendezvous send returned before anyone received";
  EXPECT_EQ(rx.recv().value(), "gate");
  ASSERT_EQ(sender.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(sender.get());
}

TEST(Channel, RendezvousSendFailsWhenTheReceiverGoesAway) {
  auto [tx, rx] = channel<int>(0);
  auto sender = std::async(std::launch::async, [s = tx]() mutable { return s.send(1); });
  std::this_thread::sleep_for(50ms);
  rx.close();
  ASSERT_EQ(sender.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(sender.get());
}

TEST(Channel, RendezvousTrySendSucceedsWithAWaitingReceiver) {
  auto [tx, rx] = channel<int>(0);
  auto receiver = std::async(std::launch::async, [&] { return rx.recv_timeout(kHang); });
  // try_send is retried until the receiver thread is inside recv_timeout; only then can the value
  // be handed over.
  const bool sent = wait_until([&] { return tx.try_send(7).has_value(); }, 10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(receiver.get().value(), 7);
}

TEST(Channel, UnboundedNeverBlocks) {
  auto [tx, rx] = unbounded_channel<int>();
  // All 10000 try_sends succeed with no receiver draining, so the channel's room grows instead of
  // filling.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

// Values keep their order, and are counted, while the queue's storage wraps around and while it
// grows wrapped.
TEST(Channel, OrderHoldsAcrossTheWrapAndTheGrowthOfItsRoom) {
  auto [tx, rx] = unbounded_channel<std::string>();
  int next_in = 0;
  int next_out = 0;
  const auto push = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send(std::to_string(next_in++)).has_value());
  };
  const auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(rx.try_recv().value(), std::to_string(next_out++));
  };
  // Each pair pushes, then pops, leaving a backlog of 1, 1, 5, 9, 0 and 0 values after the steps,
  // so values sit across the storage's wrap while more are pushed.
  for (const auto& [in, out] : {std::pair{3, 2}, {3, 3}, {6, 2}, {9, 5}, {1, 10}, {40, 40}}) {
    push(in);
    pop(out);
    // size must equal the number pushed minus the number popped after every step.
    EXPECT_EQ(rx.size(), static_cast<std::size_t>(next_in - next_out));
  }
  EXPECT_EQ(next_in, next_out);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

// Four producers each send 2000 distinct values, p * 2000 + i, through only 8 places, so they
// block often.
TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = channel<int>(8);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) sender.send(p * kEach + i);
    });
  }
  // Only the producers' copies remain open; once each thread ends and its copy is destroyed, the
  // channel disconnects and the receive loop ends.
  tx.close();
  std::vector<bool> seen(kProducers * kEach, false);
  int count = 0;
  while (auto value = rx.recv_timeout(kHang)) {
    // `seen` catches a value delivered twice; the final count catches a lost one.
    ASSERT_FALSE(seen[*value]);
    seen[*value] = true;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
}

}  // namespace
}  // namespace kestrune::support
