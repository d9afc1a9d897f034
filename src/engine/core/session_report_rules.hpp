#pragma once
// The rules that merge what a session learns into a report value. Each counter's source counts up
// from 0 and is merged repeatedly, so counters keep their maximum and a late or repeated merge
// never lowers one. The merges over a running session apply them under its metrics lock
// (session_report_merge.hpp).

#include <cstdint>
#include <optional>

#include "engine/capture/capture_totals.hpp"
#include "engine/core/session_report.hpp"
#include "engine/core/stream_summary.hpp"

namespace kestrune::engine {

// The feedback worker's running totals: attempts, 2xx answers, other answers, transport failures.
struct FeedbackTotals {
  std::uint64_t attempts = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t rejected = 0;
  std::uint64_t transportFailures = 0;
};

// The timing responder's running totals.
struct TimingTotals {
  std::uint64_t requests = 0;
  std::uint64_t responses = 0;
};

// The stream loops' once-a-second publication.
struct PeriodicMetricsUpdate {
  std::optional<CaptureTotals> capture;
  StreamSummary stream;
  FeedbackTotals feedback;
  TimingTotals timing;
};

// The rules, on a report value. Counters take the maximum; the three jitter percentiles and
// captureRms take the latest value; captureMaxAbs is the maximum with the new peak clamped to u32.
void apply_stream_summary(SessionMetrics& metrics, const StreamSummary& summary);
void apply_capture_totals(SessionMetrics& metrics, const CaptureTotals& capture);
void apply_feedback_totals(SessionMetrics& metrics, const FeedbackTotals& feedback);
void apply_timing_totals(SessionMetrics& metrics, const TimingTotals& timing);
void apply_periodic_update(SessionMetrics& metrics, const PeriodicMetricsUpdate& update);

// forced wins, then completed, then notApplicable.
CleanupOutcome merge_cleanup_outcome(CleanupOutcome stored, CleanupOutcome incoming);

// Forced stages are added (saturating at the u32 maximum); the two request outcomes are replaced;
// the two cleanup outcomes are merged with merge_cleanup_outcome.
void apply_shutdown_evidence(SessionReport& report, std::uint32_t forced_stages,
                             const ShutdownEvidence& evidence);

}  // namespace kestrune::engine
