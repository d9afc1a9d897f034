#pragma once
// A stream loop's surroundings without a receiver: a session, the packet channel with a thread in
// "rt-sender"'s place that keeps every packet (optionally taking them at a steady pace, or none
// while it is stalled), the packetiser with a known key, the workers' failure signals and the
// stream's wake under the test's control, and a volume worker whose requests are kept (and
// answered as the test says) instead of sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/core/session_id.hpp"
#include "engine/core/session_shared.hpp"
#include "engine/orchestration/metrics_publication.hpp"
#include "engine/orchestration/rtp_sender.hpp"
#include "engine/orchestration/stream_context.hpp"
#include "engine/orchestration/stream_stats.hpp"
#include "engine/orchestration/stream_wake.hpp"
#include "engine/orchestration/volume_worker.hpp"
#include "engine/orchestration/worker_failure_slot.hpp"
#include "engine/rtp/packet_history.hpp"
#include "engine/rtp/rtp_sender_state.hpp"
#include "support/channel.hpp"
#include "tests/support/audio_packets.hpp"
#include "tests/support/thread_wakeups.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune::engine::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline AeadKey rig_key() {
  AeadKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

class StreamRig {
 public:
  // `pace`: how long the stand-in sender takes per packet (0: as fast as it can).
  explicit StreamRig(std::chrono::microseconds pace = 0us) : pace_(pace) {
    auto worker = VolumeWorker::spawn(
        [this](float level, CancelSource) {
          std::lock_guard lock(mutex_);
          volumes_sent_.push_back(level);
          return volume_result;
        },
        shared, applied_generation);
    EXPECT_TRUE(worker);
    if (worker) volume.emplace(std::move(*worker));
    auto [sender, receiver] =
        support::channel<OutboundPacket>(kPacketChannelCapacity, kPacketChannelWakeRoom);
    packets.emplace(std::move(sender));
    consumer_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      for (int i = 0; i < 200'000; ++i) {  // ends when the channel is closed
        {
          std::unique_lock lock(mutex_);
          (void)changed_.wait_for(lock, 60s, [&] { return !stalled_; });
        }
        auto packet = receiver.recv();
        if (!packet) return;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(*packet));
        }
        changed_.notify_all();
        if (on_packet) on_packet();
        if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
        if (refuse_.load()) return;  // the receiving end goes: later sends fail
      }
    });
  }
  ~StreamRig() {
    volume.reset();  // its requests use the rig's lock
    close_channel();
  }
  StreamRig(const StreamRig&) = delete;
  StreamRig& operator=(const StreamRig&) = delete;

  StreamContext context() {
    return StreamContext{*packets, sender_state,       *stats,          *shared,
                         *volume,  applied_generation, feedback_failed, feedback,
                         *failure, TimingCounters{},   metrics,         wake.token()};
  }

  // The stand-in sender takes no packet (after the one it may be taking now) until resume().
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    changed_.notify_all();
  }

  // The stand-in sender takes one more packet, then goes away.
  void refuse_after_next() { refuse_ = true; }

  // Closes the channel and waits for the stand-in sender to end.
  void close_channel() {
    resume();
    packets.reset();
    if (consumer_.joinable()) consumer_.join();
  }

  // Waits (at most `limit`) until `count` packets have arrived; false otherwise.
  bool wait_for_packets(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }

  // The volumes the worker sent, in order, once it has sent every change handed on to it (it is
  // finished first, so later changes go nowhere).
  std::vector<float> volumes_sent() {
    if (volume) {
      EXPECT_TRUE(volume->finish(Clock::now() + 10s, Clock::now() + 10s));
      volume.reset();
    }
    std::lock_guard lock(mutex_);
    return volumes_sent_;
  }

  // Waits (at most `limit`) until the loop running on thread `loop` has handed a channel's worth
  // of packets over and sleeps, as it does when it waits for room; false otherwise.
  bool wait_until_loop_waits(const std::atomic<pid_t>& loop,
                             std::chrono::milliseconds limit = 10s) {
    return kestrune::testing::wait_until(
        [&] {
          return stats->packetsPrepared.load() >= kPacketChannelCapacity && loop.load() != 0 &&
                 kestrune::testing::thread_asleep(loop.load());
        },
        limit);
  }

  std::size_t packet_count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  // Every packet so far, opened with the rig's key (a packet that does not open fails the test).
  std::vector<kestrune::testing::OpenedAudioPacket> opened_packets() {
    std::lock_guard lock(mutex_);
    std::vector<kestrune::testing::OpenedAudioPacket> opened;
    for (const auto& packet : received_) {
      auto one = kestrune::testing::open_audio_packet(packet.audio, key);
      EXPECT_TRUE(one) << "packet " << opened.size() << " does not open";
      if (one) opened.push_back(std::move(*one));
    }
    return opened;
  }

  // The interleaved samples of every packet in order.
  std::vector<std::int16_t> received_samples() {
    std::vector<std::int16_t> samples;
    for (const auto& packet : opened_packets()) {
      samples.insert(samples.end(), packet.samples.begin(), packet.samples.end());
    }
    return samples;
  }

  std::shared_ptr<SessionShared> shared = make_session_shared(make_session_id().value(), 0.5F);
  AeadKey key = rig_key();
  RtpSenderState sender_state{new_packet_history(), key};
  std::unique_ptr<StreamStats> stats = std::make_unique<StreamStats>();
  std::optional<support::Sender<OutboundPacket>> packets;
  std::uint64_t applied_generation = 1;
  std::shared_ptr<std::atomic<bool>> feedback_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FeedbackCounters> feedback = std::make_shared<FeedbackCounters>();
  std::shared_ptr<WorkerFailureSlot> failure = new_worker_failure_slot();
  StreamWake wake{*shared};
  MetricsPublication metrics{Clock::now() + 1s};
  // Called on the stand-in sender's thread after each packet it takes; set before the stream runs.
  std::function<void()> on_packet;
  support::Status volume_result;  // what each volume request gives; set before the stream runs
  std::optional<VolumeWorker> volume;

 private:
  std::chrono::microseconds pace_;
  std::atomic<bool> refuse_{false};
  bool stalled_ = false;  // under mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutboundPacket> received_;
  std::vector<float> volumes_sent_;
  std::thread consumer_;
};

}  // namespace kestrune::engine::testing
