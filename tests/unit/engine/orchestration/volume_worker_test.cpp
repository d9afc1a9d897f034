// The volume worker with a stand-in for the receiver's answer: one request at a time, the changes
// that came while one waited carried by the next, a stop that cancels the waiting request, and
// the end of the stream, which still sends what was handed on but cancels a request left waiting.

#include "engine/orchestration/volume_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/session_id.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrune::testing::wait_until;

// The receiver's side: keeps each volume asked for and gives the answer it was told to once told
// to, or fails as a cancelled exchange does once the request's cancel source is set.
class Receiver {
 public:
  VolumeWorker::Send send() {
    return [this](float volume, CancelSource cancel) -> support::Status {
      {
        std::lock_guard lock(mutex_);
        volumes_.push_back(volume);
      }
      (void)wait_until([&] { return answering_.load() || cancel.is_cancelled(); }, 20s);
      if (!answering_.load()) {
        cancelled_at.store(Clock::now());
        return support::fail("RTSP response cancelled");
      }
      std::lock_guard lock(mutex_);
      return answer_;
    };
  }

  // From now on every request gets `answer`.
  void answer(support::Status answer = {}) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
    }
    answering_ = true;
  }
  std::vector<float> volumes() {
    std::lock_guard lock(mutex_);
    return volumes_;
  }
  std::size_t requests() { return volumes().size(); }

  std::atomic<Clock::time_point> cancelled_at{};

 private:
  std::atomic<bool> answering_{false};
  std::mutex mutex_;
  support::Status answer_;
  std::vector<float> volumes_;
};

class VolumeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spawned = VolumeWorker::spawn(receiver.send(), shared, shared->volume_generation.load());
    ASSERT_TRUE(spawned);
    worker.emplace(std::move(*spawned));
  }

  // What set_session_volume does, then what the stream loop does before its next packet.
  void change_volume(float volume) {
    shared->volume.store(volume);
    worker->hand_on(shared->volume_generation.fetch_add(1) + 1);
  }

  std::size_t warnings() { return shared->mailbox->warnings.lock()->pending_count; }

  Receiver receiver;  // outlives the worker
  std::shared_ptr<SessionShared> shared = make_session_shared(make_session_id().value(), 0.5F);
  std::optional<VolumeWorker> worker;
};

TEST_F(VolumeWorkerTest, ChangesThatCameWhileARequestWaitedGoInTheNextOneWithTheLatestVolume) {
  change_volume(0.2F);
  ASSERT_TRUE(wait_until([&] { return receiver.requests() == 1; }, 10s));
  change_volume(0.4F);
  change_volume(0.6F);
  change_volume(0.8F);
  receiver.answer();
  ASSERT_TRUE(wait_until([&] { return receiver.requests() == 2; }, 10s));
  EXPECT_TRUE(worker->finish(Clock::now() + 10s, Clock::now() + 10s));
  EXPECT_EQ(receiver.volumes(), (std::vector<float>{0.2F, 0.8F}));
  EXPECT_EQ(warnings(), 0U);
}

TEST_F(VolumeWorkerTest, AStopGivesUpTheWaitingRequestSoonWithoutAWarningAndSendsNoMore) {
  change_volume(0.2F);
  ASSERT_TRUE(wait_until([&] { return receiver.requests() == 1; }, 10s));
  const auto stopped_at = Clock::now();
  request_session_stop(*shared, false);
  ASSERT_TRUE(wait_until([&] { return receiver.cancelled_at.load() != Clock::time_point{}; }, 5s));
  EXPECT_LT(receiver.cancelled_at.load() - stopped_at, 1s);
  change_volume(0.4F);
  EXPECT_TRUE(worker->finish(Clock::now() + 10s, Clock::now() + 10s));
  EXPECT_EQ(receiver.volumes(), std::vector<float>{0.2F});
  EXPECT_EQ(warnings(), 0U);
}

// The answer is on its way when the stop comes: the request's first look after the stop lets it
// be read, and only a look kVolumeStopGrace later gives the request up.
TEST_F(VolumeWorkerTest, AStopLetsAnAnswerOnItsWayArrive) {
  worker.reset();
  std::atomic<bool> asked{false};
  std::atomic<int> first_look{-1};
  std::atomic<int> later_look{-1};
  auto spawned = VolumeWorker::spawn(
      [&](float, CancelSource cancel) -> support::Status {
        asked = true;
        (void)wait_until([&] { return shared->stop_requested.load(); }, 20s);
        first_look = cancel.is_cancelled() ? 1 : 0;
        std::this_thread::sleep_for(kVolumeStopGrace);
        later_look = cancel.is_cancelled() ? 1 : 0;
        return {};
      },
      shared, shared->volume_generation.load());
  ASSERT_TRUE(spawned);
  worker.emplace(std::move(*spawned));
  change_volume(0.3F);
  ASSERT_TRUE(wait_until([&] { return asked.load(); }, 10s));
  request_session_stop(*shared, false);
  EXPECT_TRUE(worker->finish(Clock::now() + 10s, Clock::now() + 10s));
  EXPECT_EQ(first_look.load(), 0);
  EXPECT_EQ(later_look.load(), 1);
  EXPECT_EQ(warnings(), 0U);
}

TEST_F(VolumeWorkerTest, FinishingStillSendsWhatWasHandedOn) {
  receiver.answer();
  change_volume(0.3F);
  EXPECT_TRUE(worker->finish(Clock::now() + 10s, Clock::now() + 10s));
  EXPECT_EQ(receiver.volumes(), std::vector<float>{0.3F});
  change_volume(0.4F);  // after the end: goes nowhere
  EXPECT_EQ(receiver.requests(), 1U);
}

TEST_F(VolumeWorkerTest, FinishingCancelsARequestStillWaitingAtItsLimit) {
  change_volume(0.3F);
  ASSERT_TRUE(wait_until([&] { return receiver.requests() == 1; }, 10s));
  const auto finished_at = Clock::now();
  EXPECT_FALSE(worker->finish(finished_at + 200ms, finished_at + 10s));
  EXPECT_GE(receiver.cancelled_at.load() - finished_at, 200ms);
  EXPECT_EQ(warnings(), 0U);
}

TEST_F(VolumeWorkerTest, ARefusedChangeWarnsAndTheNextOneIsSentAllTheSame) {
  receiver.answer(support::fail("SET_PARAMETER volume returned RTSP 500 Internal Server Error"));
  change_volume(0.3F);
  ASSERT_TRUE(wait_until([&] { return warnings() == 1; }, 10s));
  change_volume(0.6F);
  EXPECT_TRUE(worker->finish(Clock::now() + 10s, Clock::now() + 10s));
  EXPECT_EQ(receiver.volumes(), (std::vector<float>{0.3F, 0.6F}));
  const auto book = shared->mailbox->warnings.lock();
  ASSERT_EQ(book->pending_count, 1U);
  EXPECT_EQ(book->pending[0].key,
            (WarningKey{WarningCode::optional_request_rejected, SessionStage::set_volume}));
  EXPECT_EQ(book->pending[0].occurrences, 2U);
}

}  // namespace
}  // namespace kestrune::engine
