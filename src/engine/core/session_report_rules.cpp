/*
 * Holds the merge rules on a report value. They take no lock and read no clock, so the same
 * functions serve the live report under its lock and any plain value. Totals go through raise,
 * point-in-time readings are overwritten, and cleanup outcomes are ranked. apply_periodic_update
 * runs the four per-source rules in one pass.
 */
#include "engine/core/session_report_rules.hpp"

#include <algorithm>
#include <limits>

#include "support/saturating.hpp"

namespace kestrune::engine {

namespace {

// Keeps the larger value, so merging an older total after a newer one changes nothing, e.g. stored
// 120 then incoming 90 leaves 120.
void raise(std::uint64_t& stored, std::uint64_t incoming) { stored = std::max(stored, incoming); }

}  // namespace

void apply_stream_summary(SessionMetrics& metrics, const StreamSummary& summary) {
  raise(metrics.packetsPrepared, summary.packetsPrepared);
  raise(metrics.packetsSent, summary.packetsSent);
  raise(metrics.underrunSilencePackets, summary.underrunSilencePackets);
  raise(metrics.retransmitRequested, summary.retransmitRequested);
  raise(metrics.retransmitFulfilled, summary.retransmitFulfilled);
  // The percentiles follow the latest summary and can fall, e.g. 800 then 500 gives 500, while
  // jitterMaxUs is raised.
  metrics.jitterP50Us = summary.jitterP50Us;
  metrics.jitterP95Us = summary.jitterP95Us;
  metrics.jitterP99Us = summary.jitterP99Us;
  raise(metrics.jitterMaxUs, summary.jitterMaxUs);
  raise(metrics.bufferOverflows, summary.bufferOverflows);
}

void apply_capture_totals(SessionMetrics& metrics, const CaptureTotals& capture) {
  raise(metrics.captureCallbacks, capture.callbacks);
  raise(metrics.captureChunks, capture.chunks);
  raise(metrics.captureFrames, capture.frames);
  raise(metrics.captureQueueDrops, capture.queueDrops);
  raise(metrics.captureCallbackErrors, capture.callbackErrors);
  metrics.captureRms = capture.rms;
  // The clamp comes before the narrowing, so a peak of 5000000000 is stored as 4294967295 instead
  // of wrapping.
  const auto peak = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(capture.peak, std::numeric_limits<std::uint32_t>::max()));
  metrics.captureMaxAbs = std::max(metrics.captureMaxAbs, peak);
}

void apply_feedback_totals(SessionMetrics& metrics, const FeedbackTotals& feedback) {
  // The worker's attempts are what the report calls feedbackSent.
  raise(metrics.feedbackSent, feedback.attempts);
  raise(metrics.feedbackSucceeded, feedback.succeeded);
  raise(metrics.feedbackRejected, feedback.rejected);
  raise(metrics.feedbackTransportFailures, feedback.transportFailures);
}

void apply_timing_totals(SessionMetrics& metrics, const TimingTotals& timing) {
  raise(metrics.timingRequests, timing.requests);
  raise(metrics.timingResponses, timing.responses);
}

void apply_periodic_update(SessionMetrics& metrics, const PeriodicMetricsUpdate& update) {
  apply_stream_summary(metrics, update.stream);
  // Without capture totals the capture metrics keep their earlier values.
  if (update.capture) apply_capture_totals(metrics, *update.capture);
  apply_feedback_totals(metrics, update.feedback);
  apply_timing_totals(metrics, update.timing);
}

// The order of the arguments does not matter: notApplicable with completed gives completed, and
// completed with forced gives forced.
CleanupOutcome merge_cleanup_outcome(CleanupOutcome stored, CleanupOutcome incoming) {
  if (stored == CleanupOutcome::forced || incoming == CleanupOutcome::forced) {
    return CleanupOutcome::forced;
  }
  if (stored == CleanupOutcome::completed || incoming == CleanupOutcome::completed) {
    return CleanupOutcome::completed;
  }
  return CleanupOutcome::notApplicable;
}

void apply_shutdown_evidence(SessionReport& report, std::uint32_t forced_stages,
                             const ShutdownEvidence& evidence) {
  // Each call's stages add to the earlier ones, e.g. 2 then 1 gives 3.
  report.metrics.shutdownForcedStages =
      support::saturating_add(report.metrics.shutdownForcedStages, forced_stages);
  // Replaced outright, so the last evidence recorded wins even when it is notApplicable.
  report.evidence.flushOutcome = evidence.flushOutcome;
  report.evidence.teardownOutcome = evidence.teardownOutcome;
  report.evidence.workerCleanup =
      merge_cleanup_outcome(report.evidence.workerCleanup, evidence.workerCleanup);
  report.evidence.socketCleanup =
      merge_cleanup_outcome(report.evidence.socketCleanup, evidence.socketCleanup);
}

}  // namespace kestrune::engine
