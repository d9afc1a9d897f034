/*
 * Turns each of five session enumerations into the name the host reads, one overload per type, so
 * the value's type alone picks the name table handed to support::enum_name.
 */
#include "engine/core/session_report.hpp"
#include "engine/core/session_state.hpp"
#include "engine/core/session_warning.hpp"
#include "support/enum_names.hpp"

namespace kestrune::engine {

std::string_view wire_name(SessionState state) {
  return support::enum_name(kSessionStateNames, state);
}
std::string_view wire_name(TransitionReason reason) {
  return support::enum_name(kTransitionReasonNames, reason);
}
std::string_view wire_name(WarningCode code) { return support::enum_name(kWarningCodeNames, code); }
std::string_view wire_name(CleanupOutcome outcome) {
  return support::enum_name(kCleanupOutcomeNames, outcome);
}
std::string_view wire_name(RequestOutcome outcome) {
  return support::enum_name(kRequestOutcomeNames, outcome);
}

}  // namespace kestrune::engine
