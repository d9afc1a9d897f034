/*
 * Opens and tears down one libpulse connection (a threaded main loop with a context on it) and
 * asks it for the default sink. open builds the object and connect starts the loop's thread, then,
 * under the loop lock, requests the connection and waits on the context's state, which
 * on_context_state wakes through signal(). Waits arm a one-shot timer per turn through arm_timer,
 * so a sleeping caller wakes at least once per poll even when no callback comes. default_sink
 * chains two requests, each ended by finish_operation, which cancels the operation on timeout or
 * stop before releasing it.
 */
#include "platform/pulse_connection.hpp"

#include <cstring>

#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_THREAD_SANITIZER 1
#endif
#endif

#if defined(KESTRUNE_THREAD_SANITIZER)
// libpulse is not built for ThreadSanitizer: it hands its own mutexes, its shared-memory ring
// buffers and the packets and tag structures it recycles through lock-free free lists from thread
// to thread through atomics the sanitizer cannot see, and the sanitizer would report that as races
// inside libpulse (between two connections of one process, say). Only reports from inside those
// functions are silenced; our code, including the callbacks libpulse makes, is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\nrace:pa_srbchannel_read\nrace:pa_srbchannel_write\n"
         "race:pa_tagstruct_\nrace:pa_packet_\n";
}
#endif

namespace kestrune::platform {

namespace {

void on_context_state(pa_context*, void* userdata) {
  // Runs on the loop's thread with the lock held. It only wakes the waiting caller; the wait's
  // predicate reads the new state itself.
  static_cast<PulseConnection*>(userdata)->signal();
}

// What a timer callback needs: the loop to signal and the flag of the wait that armed it.
struct TimerTarget {
  pa_threaded_mainloop* loop;
  bool* fired;
};

// pa_strerror and reply fields may be null, and building a std::string from a null pointer is
// undefined, so null becomes empty text.
std::string copy_text(const char* text) { return text == nullptr ? std::string() : text; }

}  // namespace

const char* pulse_wait_failure(PulseWait end) {
  // Any value but stopped reads as "timed out", done included, so callers pass only a failed wait.
  return end == PulseWait::stopped ? "stopped" : "timed out";
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

support::Result<std::shared_ptr<PulseConnection>> PulseConnection::open(
    const std::string& server, const support::StopFlag& stop) {
  // Plain new, since the constructor is private and std::make_shared cannot reach it.
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  // On failure the pointer drops here, and the destructor undoes only what connect got to, since
  // each handle stays null until it is created.
  if (auto connected = connection->connect(server, stop); !connected) {
    return support::fail(std::move(connected).error());
  }
  return connection;
}

support::Status PulseConnection::connect(const std::string& server, const support::StopFlag& stop) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return support::fail("create the sound server main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kestrune");
  if (context_ == nullptr) return support::fail("create the sound server context");
  pa_context_set_state_callback(context_, on_context_state, this);
  if (pa_threaded_mainloop_start(loop_) < 0) return support::fail("start the sound server thread");
  // Set only after the thread started, so the destructor locks and stops the loop only when a
  // thread exists.
  loop_running_ = true;

  // The lock is held from the request through the wait, as wait_locked requires;
  // pa_threaded_mainloop_wait releases it while it sleeps.
  Lock lock(*this);
  // A null address lets libpulse pick its default server.
  const char* address = server.empty() ? nullptr : server.c_str();
  if (pa_context_connect(context_, address, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return support::fail("connect to the sound server: " + last_error());
  }
  return wait_until_ready([&] { return pa_context_get_state(context_); },
                          "connect to the sound server", stop);
}

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    if (loop_running_) pa_threaded_mainloop_lock(loop_);
    // The callback goes first so that disconnecting cannot call on_context_state on an object
    // being destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (loop_running_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    // Stopped only after the context is gone and the lock released.
    if (loop_running_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string PulseConnection::last_error() const {
  return copy_text(pa_strerror(pa_context_errno(context_)));
}

pa_time_event* PulseConnection::arm_timer(std::chrono::milliseconds timeout, bool& fired) {
  // The target lives in the event itself: freed with it, so a timer that never fires leaks
  // nothing and points at nothing gone.
  auto* target = new TimerTarget{loop_, &fired};
  // A 20 ms poll becomes 20000 µs, added to pa_rtclock_now() for an absolute deadline.
  const auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + usec,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* fired_target = static_cast<TimerTarget*>(userdata);
        *fired_target->fired = true;
        // This wakes pa_threaded_mainloop_wait in wait_locked even when no server callback
        // arrives.
        pa_threaded_mainloop_signal(fired_target->loop, 0);
      },
      target);
  if (timer == nullptr) {
    delete target;
    return nullptr;
  }
  // The destroy callback deletes the target whenever the event is freed, whether it fired or not.
  pa_threaded_mainloop_get_api(loop_)->time_set_destroy(
      timer, [](pa_mainloop_api*, pa_time_event*, void* userdata) {
        delete static_cast<TimerTarget*>(userdata);
      });
  return timer;
}

void PulseConnection::disarm_timer(pa_time_event* timer) {
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
}

PulseWait PulseConnection::finish_operation(pa_operation* operation,
                                            const support::StopFlag& stop) {
  if (operation == nullptr) return PulseWait::timed_out;
  const PulseWait ended =
      wait_locked([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                  kPulseRequestTimeout, stop);
  // A cancelled operation never calls back, so nothing points at the caller's answer afterwards.
  if (ended != PulseWait::done) pa_operation_cancel(operation);
  // Released on every path, done or cancelled.
  pa_operation_unref(operation);
  return ended;
}

support::Result<std::optional<PulseSink>> PulseConnection::default_sink(
    const support::StopFlag& stop) {
  Lock lock(*this);

  struct ServerAnswer {
    PulseConnection* connection;
    bool answered = false;
    std::string default_sink;
  } server{this, false, {}};
  pa_operation* info = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* reply, void* userdata) {
        auto* answer = static_cast<ServerAnswer*>(userdata);
        if (reply != nullptr) {
          answer->answered = true;
          answer->default_sink = copy_text(reply->default_sink_name);
        }
        answer->connection->signal();
      },
      &server);
  if (const PulseWait asked = finish_operation(info, stop); asked != PulseWait::done) {
    return support::fail(std::string("ask the sound server: ") + pulse_wait_failure(asked));
  }
  if (!server.answered) return support::fail("ask the sound server: " + last_error());
  // No default sink name means no sink, not an error.
  if (server.default_sink.empty()) return std::optional<PulseSink>();

  struct SinkAnswer {
    PulseConnection* connection;
    bool failed = false;
    std::optional<PulseSink> sink;
  } sink{this, false, std::nullopt};
  pa_operation* lookup = pa_context_get_sink_info_by_name(
      context_, server.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* reply, int eol, void* userdata) {
        auto* answer = static_cast<SinkAnswer*>(userdata);
        // A negative eol marks failure; a positive one is the closing call, with a null reply.
        if (eol < 0) answer->failed = true;
        // Only the first reply is kept.
        if (reply != nullptr && !answer->sink) {
          answer->sink = PulseSink{copy_text(reply->name), copy_text(reply->description),
                                   copy_text(reply->monitor_source_name), reply->sample_spec,
                                   reply->channel_map};
        }
        answer->connection->signal();
      },
      &sink);
  if (const PulseWait asked = finish_operation(lookup, stop); asked != PulseWait::done) {
    return support::fail(std::string("ask the sound server: ") + pulse_wait_failure(asked));
  }
  // PA_ERR_NOENTITY means the sink vanished between the two requests, which is reported as no
  // sink.
  if (sink.failed && pa_context_errno(context_) != PA_ERR_NOENTITY) {
    return support::fail("read the default sink: " + last_error());
  }
  return std::move(sink.sink);
}

}  // namespace kestrune::platform
