#pragma once
// The session engine as the process shell sees it: what a session is started with, its start
// with the production runner, the owner's handle with the session's state, report and outcome,
// the events it sends, and the crypto warm-up paid once at process start. This header and what it
// includes are all that libraries outside engine/ can include of the engine; the rest of engine/,
// the session's shared state and its mailbox among it, is private to the engine's own libraries
// (the handle and the event source hold the shared state without showing it).

#include "engine/core/session_config.hpp"
#include "engine/core/session_error.hpp"
#include "engine/core/session_event.hpp"
#include "engine/core/session_events.hpp"
#include "engine/core/session_handle.hpp"
#include "engine/core/session_id.hpp"
#include "engine/core/session_outcome.hpp"
#include "engine/core/session_report.hpp"
#include "engine/core/session_state.hpp"
#include "engine/core/session_warning.hpp"
#include "engine/core/started_session.hpp"

namespace kestrune::engine {

// Starts a session with the runner every session of the process gets: the managed session with
// loopback capture from the sound server. Errors, none retryable: config_error at validate_config,
// session_busy at acquire_lease, internal_error at start_coordinator when the thread cannot be
// spawned, internal_error at internal when the OS random source cannot make the session id.
[[nodiscard]] SessionExpected<StartedSession> start_session(SessionConfig config);

// The crypto library's one-time costs, paid at process start rather than inside the first
// session's pairing: loading its configuration, seeding its random generator, fetching the
// SHA-512, HKDF and ChaCha20-Poly1305 implementations, building the SRP group, and bringing the
// code of a modular exponentiation into memory. None of it depends on a session or keeps a secret;
// a failure here is ignored (the session that needs the piece reports it). Idempotent; safe from
// any thread.
void warm_up_session_crypto();

}  // namespace kestrune::engine
