#pragma once
// A session's final result: its report when it ended without error, else its error. Published
// once, by the coordinator, and awaited by the owner without a time limit.

#include "engine/core/session_error.hpp"
#include "engine/core/session_report.hpp"

namespace kestrune::engine {

using SessionOutcome = SessionExpected<SessionReport>;

}  // namespace kestrune::engine
