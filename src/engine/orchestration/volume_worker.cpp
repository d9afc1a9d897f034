#include "engine/orchestration/volume_worker.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "platform/thread_name.hpp"

namespace kestrune::engine {

struct VolumeWorker::Requests {
  Send send;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<std::atomic<std::uint64_t>> wanted;
  support::Receiver<Ring> rings;
  support::StopFlag stop;
  std::uint64_t sent;  // the generation of the volume the receiver was sent last
  // When a look at the request's cancel source first saw the session's stop.
  std::optional<Instant> stop_seen;

  bool stopping() const {
    return stop->load(std::memory_order_acquire) ||
           shared->stop_requested.load(std::memory_order_acquire);
  }

  // The request's cancel source, asked at its every look: at once when finish cancels it; after
  // a session stop, only once an earlier look saw the stop kVolumeStopGrace ago, so that an answer
  // already on its way is still read rather than thrown away with the connection.
  bool gives_up() {
    if (stop->load(std::memory_order_acquire)) return true;
    if (!shared->stop_requested.load(std::memory_order_acquire)) return false;
    const Instant now = std::chrono::steady_clock::now();
    if (!stop_seen) stop_seen = now;
    return now - *stop_seen >= kVolumeStopGrace;
  }

  void run() {
    const std::function<bool()> rule = [this] { return gives_up(); };
    const CancelSource cancel(&rule);
    bool open = true;
    // A turn per ring: bounded by the changes handed on; ends once the hand-off has closed (and
    // what it held is sent) or a stop came.
    while (open) {
      open = rings.recv().has_value();
      if (stopping()) return;
      // The generation is read before the volume, as the stream loop read it before handing it
      // on: the volume sent is at least as new as the generation remembered.
      const std::uint64_t latest = wanted->load(std::memory_order_acquire);
      if (latest == sent) continue;
      sent = latest;
      const float volume = shared->volume.load(std::memory_order_relaxed);
      if (!send(volume, cancel) && !stopping()) {
        post_session_warning(*shared, WarningCode::optional_request_rejected,
                             SessionStage::set_volume, true);
      }
    }
  }
};

support::Result<VolumeWorker> VolumeWorker::spawn(Send send, std::shared_ptr<SessionShared> shared,
                                                  std::uint64_t applied_generation) {
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(applied_generation);
  // One ring waiting is enough: the worker reads the latest generation when it takes it.
  auto [rings, ring_queue] = support::channel<Ring>(1);
  support::StoppableWorker<void> worker(support::make_stop_flag());
  Requests requests{std::move(send),    std::move(shared),  wanted,      std::move(ring_queue),
                    worker.stop_flag(), applied_generation, std::nullopt};
  auto thread = platform::spawn_named(
      "rtsp-volume", [requests = std::move(requests)]() mutable { requests.run(); });
  if (!thread) return support::fail(std::move(thread).error());
  worker.attach(std::move(*thread));
  return VolumeWorker(std::move(wanted), std::move(rings), std::move(worker));
}

VolumeWorker::VolumeWorker(std::shared_ptr<std::atomic<std::uint64_t>> wanted,
                           support::Sender<Ring> rings, support::StoppableWorker<void> worker)
    : wanted_(std::move(wanted)), rings_(std::move(rings)), worker_(std::move(worker)) {}

VolumeWorker::~VolumeWorker() {
  // The thread waits for rings until the hand-off closes: finish closes it before the join.
  if (!worker_.has_thread()) return;
  const Instant now = std::chrono::steady_clock::now();
  (void)finish(now, now);
}

void VolumeWorker::hand_on(std::uint64_t generation) {
  if (!rings_) return;
  wanted_->store(generation, std::memory_order_release);
  (void)rings_->try_send(Ring{});  // full: a ring already waits, and it reads this generation
}

bool VolumeWorker::finish(Instant limit, Instant deadline) {
  rings_.reset();
  if (worker_.wait_until(limit)) {
    (void)worker_.join();  // an abnormal end ("RTSP lock poisoned") changes nothing here
    return true;
  }
  (void)worker_.stop_and_join(deadline);
  return false;
}

}  // namespace kestrune::engine
