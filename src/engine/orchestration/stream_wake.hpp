#pragma once
// What ends a stream loop's wait for room in the packet channel at once: the session's stop (from
// the moment this is made) and the failure of a worker, which requests it after it has raised its
// failure signal. Once requested it stays requested, like what requested it.

#include <stop_token>

#include "engine/core/session_shared.hpp"

namespace kestrune::engine {

class StreamWake {
 public:
  explicit StreamWake(SessionShared& shared)
      : session_stop_(shared.stop_source.get_token(), RequestStop{source_}) {}
  StreamWake(const StreamWake&) = delete;
  StreamWake& operator=(const StreamWake&) = delete;

  // For a worker to request when it fails (a copy shares the state).
  std::stop_source source() const { return source_; }
  // For the stream loop to wait with.
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct RequestStop {
    std::stop_source source;
    void operator()() { (void)source.request_stop(); }
  };

  std::stop_source source_;
  std::stop_callback<RequestStop> session_stop_;  // after source_: it may run at once
};

}  // namespace kestrune::engine
