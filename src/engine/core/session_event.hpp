#pragma once
// One event of a session as the event pump reads it (session_events.hpp): a state change, a
// coalesced warning, a metrics snapshot, the mailbox's overflow notice or the terminal record. The
// state event and the terminal record are also what the mailbox keeps as they are.

#include <cstdint>
#include <variant>

#include "engine/core/session_error.hpp"
#include "engine/core/session_id.hpp"
#include "engine/core/session_report.hpp"
#include "engine/core/session_state.hpp"
#include "engine/core/session_warning.hpp"

namespace kestrune::engine {

struct SessionStateEvent {
  SessionId session_id{};
  SessionState state = SessionState::starting;
  TransitionReason reason = TransitionReason::start_requested;

  friend bool operator==(const SessionStateEvent&, const SessionStateEvent&) = default;
};

// The session's last word. `error` is success when the session completed; `reason` is then why
// it ended (end_of_stream, duration_elapsed or stop_requested), otherwise it carries no meaning.
struct SessionTerminalRecord {
  SessionError error;
  TransitionReason reason = TransitionReason::stop_requested;
  SessionId session_id{};
  SessionReport report;

  bool completed() const { return error.is_success(); }
};

struct NoSessionEvent {};

struct SessionWarningEvent {
  WarningCode code = WarningCode::optional_request_rejected;
  SessionStage stage = SessionStage::internal;
  bool retryable = false;
  SessionId session_id{};
  std::uint64_t occurrences = 0;
};

struct SessionMetricsEvent {
  SessionId session_id{};
  SessionReport report;  // a snapshot taken at the poll
};

// Running totals of what the mailbox could not keep.
struct SessionOverflowNotice {
  std::uint64_t occurrences_overflowed = 0;
  std::uint64_t key_admission_failures = 0;
  SessionId session_id{};
};

using SessionEvent =
    std::variant<NoSessionEvent, SessionStateEvent, SessionWarningEvent, SessionMetricsEvent,
                 SessionOverflowNotice, SessionTerminalRecord>;

inline bool is_no_event(const SessionEvent& event) {
  return std::holds_alternative<NoSessionEvent>(event);
}

}  // namespace kestrune::engine
