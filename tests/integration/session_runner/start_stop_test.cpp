// A stop requested at each point of the runner's own start: the stop check that follows ends the
// session as cancelled before it plays, with the teardown that belongs to that point. Where a
// missed check would only be caught by the next one, the row makes the next step fail (its thread
// cannot be spawned, the capture cannot be built), so a missed check shows as that failure.
//
// And a stop that meets a step's own outcome: a step that the stop cut short ends as cancelled,
// while a receiver's answer or a capture that failed by itself keeps its own kind.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/start_point.hpp"
#include "engine/core/start_point_testing.hpp"
#include "support/thread_testing.hpp"
#include "tests/integration/session_runner/runner_fixture.hpp"
#include "tests/support/stop_on_answer.hpp"
#include "tests/support/temp_wav_file.hpp"

namespace kestrune::engine::testing {
namespace {

using kestrune::testing::FakeAudioHost;
using kestrune::testing::FakeDeviceScript;
using kestrune::testing::StopOnAnswer;
using kestrune::testing::TempWavFile;
using kestrune::testing::test_signal;
using test_receiver::ScriptedReply;
using test_receiver::TestReceiver;

constexpr auto kCompleted = CleanupOutcome::completed;
constexpr auto kSucceeded = RequestOutcome::succeeded;
const ShutdownEvidence kTornDown{kCompleted, kCompleted, kSucceeded, kSucceeded};
const SessionError kCancelled{SessionErrorKind::cancelled, SessionStage::shutdown, false};

// Where the stop is requested, always on the coordinator thread: at a start point, once the
// receiver's answer to a request has been read (before the runner judges it), or while the
// capture stream is being built.
struct StopAt {
  std::optional<StartPoint> point{};
  const char* answered = nullptr;
  bool building_capture = false;
};

struct StopPointCase {
  const char* name = "";
  StopAt stop{};
  bool live = false;               // loopback capture from a fake audio host, else a file
  const char* refused_spawn = "";  // the worker that cannot be spawned ("": none)
  std::optional<support::Error> capture_build_error{};  // the capture cannot be built
  std::function<void(TestReceiver&)> script{};          // the receiver's own answers
  SessionError error = kCancelled;                      // or the failure the step keeps as its own
  bool capture_built = false;                           // and then stopped again
  std::vector<WarningCode> warnings{};
  std::vector<std::string> after_record{};
};

void PrintTo(const StopPointCase& c, std::ostream* os) { *os << c.name; }

// The test hooks are put back however the test ends.
struct HooksReset {
  ~HooksReset() {
    observe_start_points_for_testing({});
    support::inject_spawn_failure_for_testing("");
  }
};

class StopAtStartPoint : public RunnerFixture,
                         public ::testing::WithParamInterface<StopPointCase> {};

TEST_P(StopAtStartPoint, EndsBeforePlayingWithItsTeardown) {
  const StopPointCase& c = GetParam();
  HooksReset reset;
  // Every moment is met on the coordinator, which hands its shared state over at the start
  // sequence's first start point, before any of them.
  std::atomic<SessionShared*> session{nullptr};
  const auto request_stop = [&session] { request_session_stop(*session.load(), false); };
  observe_start_points_for_testing(
      [&session, point = c.stop.point](SessionShared& shared, StartPoint reached) {
        session = &shared;
        if (reached == point) request_session_stop(shared, false);
      });
  std::optional<StopOnAnswer> on_answer;
  if (c.stop.answered) on_answer.emplace(c.stop.answered, 0, request_stop);
  support::inject_spawn_failure_for_testing(c.refused_spawn);
  if (c.script) c.script(*receiver);
  FakeDeviceScript script;
  script.build_error = c.capture_build_error;
  if (c.stop.building_capture) script.while_building = request_stop;
  auto host = std::make_shared<FakeAudioHost>(script);
  TempWavFile file(test_signal(44'100));
  ASSERT_NO_FATAL_FAILURE(
      start(config_for(c.live ? AudioSource::default_output() : AudioSource::file(file.path())),
            std::make_unique<FakeAudioRunner>(host)));
  const SessionTerminalRecord record = terminal();

  EXPECT_EQ(record.error, c.error);
  EXPECT_EQ(record.error.retryable, c.error.retryable);
  const TransitionReason stopping =
      c.error == kCancelled ? TransitionReason::stop_requested : TransitionReason::failure;
  EXPECT_EQ(log->states(), (States{{SessionState::starting, TransitionReason::start_requested},
                                   {SessionState::stopping, stopping},
                                   {SessionState::stopped, TransitionReason::cleanup_complete}}));
  std::vector<WarningCode> warnings;
  for (const auto& warning : log->warnings()) warnings.push_back(warning.code);
  EXPECT_EQ(warnings, c.warnings);
  EXPECT_EQ(record.report.evidence, kTornDown);
  EXPECT_EQ(methods_after_record(), c.after_record);
  EXPECT_EQ(receiver->endpoints().datagram_count(UdpEndpoint::data), 0U);
  EXPECT_EQ(host->stream->built, c.capture_built);
  EXPECT_EQ(host->stream->destroyed, c.capture_built);
}

const std::vector<std::string> kFlushTeardown = {"FLUSH", "TEARDOWN"};
const std::vector<std::string> kAfterVolume = {"FLUSH", "SET_PARAMETER", "FLUSH", "TEARDOWN"};
const support::Error kNoLoopbackStream("no loopback stream");

std::function<void(TestReceiver&)> refuse(const char* method) {
  return [method](TestReceiver& r) { r.script(method, "", ScriptedReply::status(500, "Refused")); };
}

INSTANTIATE_TEST_SUITE_P(
    Points, StopAtStartPoint,
    ::testing::Values(
        // Missed, the initial FLUSH would be cancelled and leave the connection poisoned.
        StopPointCase{.name = "TransportHeld",
                      .stop = {StartPoint::transport_held},
                      .after_record = kFlushTeardown},
        // Missed, the initial volume would be cancelled and leave the connection poisoned.
        StopPointCase{.name = "InitialFlushAnswered",
                      .stop = {StartPoint::initial_flush_answered},
                      .after_record = {"FLUSH", "FLUSH", "TEARDOWN"}},
        StopPointCase{.name = "SenderStarted",
                      .stop = {StartPoint::sender_started},
                      .refused_spawn = "rt-control",
                      .after_record = kAfterVolume},
        StopPointCase{.name = "ControlStarted",
                      .stop = {StartPoint::control_started},
                      .refused_spawn = "rtsp-feedback",
                      .after_record = kAfterVolume},
        StopPointCase{.name = "FeedbackStarted",
                      .stop = {StartPoint::feedback_started},
                      .live = true,
                      .capture_build_error = kNoLoopbackStream,
                      .after_record = kAfterVolume},
        // The playing state's own look at the stop flag would catch a missed check here too.
        StopPointCase{.name = "CaptureStarted",
                      .stop = {StartPoint::capture_started},
                      .live = true,
                      .capture_built = true,
                      .after_record = kAfterVolume},
        // The receiver refused the initial FLUSH: its answer, not the stop, ends the session, and
        // the connection it left usable gets the teardown.
        StopPointCase{.name = "InitialFlushRefusedAsTheStopCame",
                      .stop = {.answered = "FLUSH"},
                      .script = refuse("FLUSH"),
                      .error = {SessionErrorKind::control_poisoned, SessionStage::control, true},
                      .after_record = {"FLUSH", "FLUSH", "TEARDOWN"}},
        // A refused initial volume is the warning it always is; the next stop check ends it.
        StopPointCase{.name = "InitialVolumeRefusedAsTheStopCame",
                      .stop = {.answered = "SET_PARAMETER"},
                      .refused_spawn = "rt-control",
                      .script = refuse("SET_PARAMETER"),
                      .warnings = {WarningCode::optional_request_rejected},
                      .after_record = kAfterVolume},
        // A capture the stop made give up is the stop's; one that failed by itself is a failed
        // capture, stop or not.
        StopPointCase{
            .name = "CaptureGivenUpForTheStop",
            .stop = {.building_capture = true},
            .live = true,
            .capture_build_error = support::Error("build stopped", support::ErrorKind::interrupted),
            .after_record = kAfterVolume},
        StopPointCase{.name = "CaptureFailedAsTheStopCame",
                      .stop = {.building_capture = true},
                      .live = true,
                      .capture_build_error = kNoLoopbackStream,
                      .error = {SessionErrorKind::capture_failed, SessionStage::capture, true},
                      .after_record = kAfterVolume}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrune::engine::testing
