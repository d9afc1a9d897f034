#pragma once
// The volume worker "rtsp-volume": sends the host's volume changes to the receiver while audio
// streams, so that a receiver slow to answer never holds up the stream loop. The loop notices a
// change before a packet and hands it on here, which never waits; the worker sends one request
// at a time, each with the session's volume as it stands when the request goes out, so the
// changes handed on while a request waits for its answer are all carried by the next one. A
// request that fails posts optional_request_rejected at set_volume (retryable).
//
// The session's stop request keeps any later request from starting and gives up the one waiting
// for its answer: the exchange looks at its cancel source between its waits (at most 100 ms
// apart), and the stop cancels it once an earlier look saw it 50 ms ago, so an answer already on
// its way is still read while a receiver that stays silent is left within about 200 ms. A request
// given up is not the receiver's refusal: no warning then. finish ends the worker with the stream:
// nothing more is handed on, what was handed on is still sent, and a request still waiting at its
// limit is cancelled at once. Either cancellation leaves the control connection poisoned, as
// every exchange that fails half-way does, so the teardown's requests are skipped.
//
// Move-only. A worker dropped while its thread runs is finished with a limit of now.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/core/session_shared.hpp"
#include "engine/rtsp/cancel_source.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"
#include "support/stoppable_worker.hpp"

namespace kestrune::engine {

// How long after a look at its cancel source first saw the session's stop a volume request still
// waits for its answer.
inline constexpr std::chrono::milliseconds kVolumeStopGrace{50};

class VolumeWorker {
 public:
  // Sends one volume to the receiver (send_volume_update in a session), cancelled by `cancel`.
  using Send = std::function<support::Status(float volume, CancelSource cancel)>;

  // Spawns "rtsp-volume"; `applied_generation` is that of the volume the receiver was sent last
  // (the initial volume). The spawn's error when the thread cannot be created.
  [[nodiscard]] static support::Result<VolumeWorker> spawn(Send send,
                                                           std::shared_ptr<SessionShared> shared,
                                                           std::uint64_t applied_generation);

  VolumeWorker(VolumeWorker&&) noexcept = default;
  VolumeWorker& operator=(VolumeWorker&&) = delete;
  VolumeWorker(const VolumeWorker&) = delete;
  VolumeWorker& operator=(const VolumeWorker&) = delete;
  ~VolumeWorker();

  // The session's volume generation is now `generation`: a request goes out once the worker is
  // free. Never waits; does nothing once finish has begun.
  void hand_on(std::uint64_t generation);

  // Lets the worker send what it was handed on and end, until `limit`; then cancels it and waits
  // for it until `deadline`. It is joined either way. Whether it had ended by `limit`.
  [[nodiscard]] bool finish(Instant limit, Instant deadline);

 private:
  struct Ring {};
  struct Requests;  // the thread's own context

  VolumeWorker(std::shared_ptr<std::atomic<std::uint64_t>> wanted, support::Sender<Ring> rings,
               support::StoppableWorker<void> worker);

  std::shared_ptr<std::atomic<std::uint64_t>> wanted_;  // the latest generation handed on
  std::optional<support::Sender<Ring>> rings_;          // closed by finish
  support::StoppableWorker<void> worker_;               // its stop flag cancels a request
};

}  // namespace kestrune::engine
