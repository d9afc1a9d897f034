#pragma once
// What a successful start hands the shell: the session's one owner handle and the event pump's
// reading end of its mailbox.

#include "engine/core/session_events.hpp"
#include "engine/core/session_handle.hpp"

namespace kestrune::engine {

struct StartedSession {
  SessionHandle handle;  // the one owner handle
  SessionEventSource events;
};

}  // namespace kestrune::engine
