// The requests of a started session and its endings against the loopback receiver: initial FLUSH
// and volume, volume updates, FLUSH and TEARDOWN within the shutdown deadline, the quick close,
// and what dropping a record does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/session/control_requests.hpp"
#include "engine/session/session_teardown.hpp"
#include "platform/thread_name.hpp"
#include "session_fixture.hpp"
#include "support/wipe.hpp"
#include "tests/support/secret_scan.hpp"
#include "tests/support/stop_on_answer.hpp"

namespace kestrune::engine::testing {
namespace {

using test_receiver::ScriptedReply;
using R = RequestOutcome;

// Each test here begins with a session already started against the loopback receiver. The helpers
// read or force the poisoned state of its control connection, which decides what the later
// requests and teardowns report.
class StartedSessionTest : public SessionFixture {
 protected:
  // The base setup runs first. ASSERT_NO_FATAL_FAILURE makes a failed start a fatal failure of
  // SetUp, and gtest then skips the test body.
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_session());
  }

  // Takes the connection's lock just long enough to ask; the guard ends with the expression.
  bool connection_poisoned() { return record->connection->lock()->is_poisoned(); }
  // Makes the next exchange fail on the transport, which poisons the connection.
  void poison_by_failed_exchange() {
    // The scripted close answers the next GET_PARAMETER, so the exchange below fails on the
    // transport rather than on a status.
    receiver->script("GET_PARAMETER", "", ScriptedReply::close_connection());
    auto connection = record->connection->lock();
    // With no cancel source, only the closed connection can make this exchange fail.
    ASSERT_FALSE(
        rtsp_exchange(*connection, "GET_PARAMETER", record->url, {}, {}, CancelSource::none()));
    ASSERT_TRUE(connection->is_poisoned());
  }
};

// Sends the initial FLUSH, the initial volume at 0.5 and an update to 1.0, then checks exactly
// what the receiver got for each.
TEST_F(StartedSessionTest, TheInitialFlushAndVolumeGoToTheSessionUrl) {
  ASSERT_TRUE(send_initial_flush(*record, shared->stop_requested));
  ASSERT_TRUE(send_initial_volume(*record, 0.5F, shared->stop_requested));
  // A volume update takes the shared connection and URL rather than the record, and
  // CancelSource::none() means nothing can cut it short.
  ASSERT_TRUE(send_volume_update(*record->connection, record->url, 1.0F, CancelSource::none()));
  const auto flush = receiver->requests_with("FLUSH");
  const auto volumes = receiver->requests_with("SET_PARAMETER");
  ASSERT_EQ(flush.size(), 1u);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(flush[0].uri, record->url);
  // FLUSH is the first request after the start sequence and carries CSeq 8. The initial volume
  // then takes 9 and the update 10, as the last check confirms.
  EXPECT_EQ(flush[0].cseq(), 8u);
  // The initial FLUSH names sequence and RTP time 0 and has no body.
  EXPECT_EQ(flush[0].header("RTP-Info"), "seq=0;rtptime=0");
  EXPECT_EQ(flush[0].header("Session"), "7A1C2E30;timeout=60");
  EXPECT_TRUE(flush[0].body.empty());
  EXPECT_EQ(volumes[0].header("Content-Type"), "text/parameters");
  // The level is sent in the form 20·log10(level): 0.5 gives 20·log10(0.5) ≈ −6.02, and 1.0 gives
  // 0.00 as the next body shows, each line ended by CRLF.
  EXPECT_EQ(std::string(volumes[0].body.begin(), volumes[0].body.end()), "volume: -6.02\r\n");
  EXPECT_EQ(std::string(volumes[1].body.begin(), volumes[1].body.end()), "volume: 0.00\r\n");
  EXPECT_EQ(volumes[1].cseq(), 10u);
}

// The error text of a failed request; nothing when it succeeded.
std::optional<std::string> failure_text(const support::Status& sent) {
  if (sent) return std::nullopt;
  return sent.error().describe();
}
// An initial request's error wraps the underlying error together with a kind, so its text is read
// one level down.
std::optional<std::string> failure_text(const InitialRequestStatus& sent) {
  if (sent) return std::nullopt;
  return sent.error().error.describe();
}

// The control requests' status rule: exactly 200, with the request's label in the error.
struct RequestCase {
  // Used as the generated test name and by PrintTo.
  const char* name;
  const char* method;
  // Sends one request on the started session and returns its error text, or nothing on success.
  std::function<std::optional<std::string>(RtspSession&, SessionShared&)> send;
  // The exact error text expected when the receiver answers 204.
  const char* error;
};

// gtest prints a parameter through PrintTo, so failure messages show the case name instead of the
// struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ControlRequestStatusTest : public StartedSessionTest,
                                 public ::testing::WithParamInterface<RequestCase> {};

// The scripted 204 answers only the first request: the second send, now answered normally, must
// succeed. A 2xx other than 200 therefore fails these requests without breaking the connection.
TEST_P(ControlRequestStatusTest, OnlyStatus200Succeeds) {
  receiver->script(GetParam().method, "", ScriptedReply::status(204, "No Content"));
  EXPECT_EQ(GetParam().send(*record, *shared), GetParam().error);
  EXPECT_FALSE(connection_poisoned());  // a wrong status leaves the connection usable
  EXPECT_EQ(GetParam().send(*record, *shared), std::nullopt);
}

// The two initial requests take the stop flag itself, while the update takes a CancelSource built
// over the same flag; all three must report the request's label in their error.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequestStatusTest,
    ::testing::Values(RequestCase{"InitialFlush", "FLUSH",
                                  [](RtspSession& s, SessionShared& sh) {
                                    return failure_text(send_initial_flush(s, sh.stop_requested));
                                  },
                                  "FLUSH returned RTSP 204 No Content"},
                      RequestCase{"InitialVolume", "SET_PARAMETER",
                                  [](RtspSession& s, SessionShared& sh) {
                                    return failure_text(
                                        send_initial_volume(s, 0.2F, sh.stop_requested));
                                  },
                                  "SET_PARAMETER volume returned RTSP 204 No Content"},
                      RequestCase{"VolumeUpdate", "SET_PARAMETER",
                                  [](RtspSession& s, SessionShared& sh) {
                                    return failure_text(
                                        send_volume_update(*s.connection, s.url, 0.2F,
                                                           CancelSource(&sh.stop_requested)));
                                  },
                                  "SET_PARAMETER volume returned RTSP 204 No Content"}),
    [](const auto& p) { return std::string(p.param.name); });

// How an initial request failed: only an exchange that the stop cut short (soon after the stop) is
// cancelled. A refusal read just as the stop came, and an exchange that failed by itself, are the
// request's failures. A failed exchange poisons the connection; a refusal leaves it usable.
enum class StopMoment { none, while_waiting, as_answered };

// One way an initial request can fail: the reply scripted for it, when the stop is requested, and
// the kind and poisoning expected.
struct InitialFailureCase {
  const char* name;
  const char* method;  // the initial FLUSH, or else the initial volume (SET_PARAMETER)
  // silence and close_connection make the exchange wait or fail on the transport; status gives a
  // well-formed refusal.
  ScriptedReply reply;
  StopMoment stop;
  InitialRequestFailureKind kind;
  bool poisoned;
};

void PrintTo(const InitialFailureCase& c, std::ostream* os) { *os << c.name; }

class InitialRequestFailureTest : public StartedSessionTest,
                                  public ::testing::WithParamInterface<InitialFailureCase> {};

// The request runs on the test thread while a second thread may request the stop. The checks then
// tell a cancellation apart from an ordinary failure, and confirm that both end quickly.
TEST_P(InitialRequestFailureTest, IsCancelledOnlyWhenTheStopCutItShort) {
  const InitialFailureCase& c = GetParam();
  receiver->script(c.method, "", c.reply);
  // For as_answered, StopOnAnswer ties the stop to the answer of the method under test, so the
  // request sees the refusal and the stop together.
  std::optional<kestrune::testing::StopOnAnswer> on_answer;
  if (c.stop == StopMoment::as_answered) {
    on_answer.emplace(c.method, 0, [this] { request_session_stop(*shared, false); });
  }
  // The thread does nothing unless the stop must come mid-wait. The initial request is the
  // session's eighth (it carries CSeq 8), so eight requests seen means it is already waiting for
  // an answer it will never get.
  std::thread stopper([&] {
    if (c.stop == StopMoment::while_waiting && receiver->wait_for_requests(8, 5s)) {
      std::this_thread::sleep_for(50ms);  // let the exchange settle into its wait
      request_session_stop(*shared, false);
    }
  });
  const auto started_at = Clock::now();
  // The method string picks which initial request is sent; any other value sends the volume at
  // 0.5.
  const InitialRequestStatus sent =
      std::string_view(c.method) == "FLUSH"
          ? send_initial_flush(*record, shared->stop_requested)
          : send_initial_volume(*record, 0.5F, shared->stop_requested);
  // Joined before any ASSERT, so the thread never outlives the captured case and fixture.
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, c.kind) << sent.error().error.describe();
  // The request itself never sets the flag: it is set only when this test requested a stop.
  EXPECT_EQ(shared->stop_requested.load(), c.stop != StopMoment::none);
  EXPECT_EQ(connection_poisoned(), c.poisoned);
  EXPECT_LT(elapsed_since(started_at), 2s);  // a stopped exchange gives up within a slice
}

// The two refusals read as the stop came stay failures and leave the connection usable. A closed
// connection is a failure that poisons it, and a silent exchange cut short by the stop is a
// cancellation that also poisons it.
INSTANTIATE_TEST_SUITE_P(
    Requests, InitialRequestFailureTest,
    ::testing::Values(
        InitialFailureCase{"FlushRefusedAsTheStopCame", "FLUSH",
                           ScriptedReply::status(500, "Refused"), StopMoment::as_answered,
                           InitialRequestFailureKind::failed, false},
        InitialFailureCase{"VolumeRefusedAsTheStopCame", "SET_PARAMETER",
                           ScriptedReply::status(500, "Refused"), StopMoment::as_answered,
                           InitialRequestFailureKind::failed, false},
        InitialFailureCase{"FlushConnectionClosed", "FLUSH", ScriptedReply::close_connection(),
                           StopMoment::none, InitialRequestFailureKind::failed, true},
        InitialFailureCase{"FlushCutShortByTheStop", "FLUSH", ScriptedReply::silence(),
                           StopMoment::while_waiting, InitialRequestFailureKind::cancelled, true},
        InitialFailureCase{"VolumeCutShortByTheStop", "SET_PARAMETER", ScriptedReply::silence(),
                           StopMoment::while_waiting, InitialRequestFailureKind::cancelled, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A volume update that waits for an answer gives up soon after its cancel source says so, and
// leaves the connection poisoned.
TEST_F(StartedSessionTest, AVolumeUpdateGivesUpSoonAfterItIsCancelled) {
  // A default ScriptedReply leaves the request unanswered.
  receiver->script("SET_PARAMETER", "", ScriptedReply{});  // never answered
  std::thread stopper([&] {
    // Eight requests seen means the update, the session's eighth, is waiting for its answer.
    if (receiver->wait_for_requests(8, 5s)) {
      std::this_thread::sleep_for(50ms);
      request_session_stop(*shared, false);
    }
  });
  const auto started_at = Clock::now();
  // The cancel source watches the same flag that request_session_stop sets.
  auto sent = send_volume_update(*record->connection, record->url, 0.25F,
                                 CancelSource(&shared->stop_requested));
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_LT(elapsed_since(started_at), 2s);
  // The cancellation is reported as an error whose text includes "RTSP response cancelled".
  EXPECT_NE(sent.error().describe().find("RTSP response cancelled"), std::string::npos);
  EXPECT_TRUE(connection_poisoned());
}

// Unlike a connection poisoned by a failed exchange, here the lock itself is poisoned. A request
// that meets it does not return an error to its caller: it ends the thread it runs on.
TEST_F(StartedSessionTest, ARequestOnAPoisonedLockEndsTheCallingThread) {
  ASSERT_NO_FATAL_FAILURE(poison_connection());
  // The result is discarded because the thread is not expected to return normally; its join
  // carries the failure instead.
  auto caller = platform::spawn_named("volume", [this] {
    (void)send_volume_update(*record->connection, record->url, 1.0F, CancelSource::none());
  });
  ASSERT_TRUE(caller);
  auto joined = caller->join();
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().describe().find("RTSP lock poisoned"), std::string::npos);
  // The request fails before anything is written.
  EXPECT_EQ(count_of("SET_PARAMETER"), 0u);
}

// FLUSH and TEARDOWN at the end of a session: what each got, and whether the sockets closed
// cleanly.
struct TeardownCase {
  // Used as the generated test name.
  const char* name;
  // Scripts the receiver's replies before the teardown; null leaves the default replies.
  std::function<void(test_receiver::TestReceiver&)> script;
  RequestOutcome flush;
  RequestOutcome teardown;
  // The socket cleanup that close_session_record reports afterwards.
  CleanupOutcome socket_cleanup;
  std::vector<std::string> sent;  // the teardown's requests, in order
};

class TeardownTest : public StartedSessionTest,
                     public ::testing::WithParamInterface<TeardownCase> {};

// Whatever the two requests got, the teardown leaves the same closed state. Only
// close_session_record decides the socket cleanup, from the outcomes the teardown recorded.
TEST_P(TeardownTest, JudgesEachRequestOnItsOwn) {
  const TeardownCase& c = GetParam();
  if (c.script) c.script(*receiver);
  // Counting the requests seen so far isolates the ones the teardown sends.
  const std::size_t before = receiver->requests().size();
  auto teardown = flush_and_teardown(*record, Clock::now() + 10s);
  EXPECT_EQ(record->state, TransportState::closed);
  EXPECT_TRUE(connection_poisoned());
  EXPECT_FALSE(record->events_connection.has_value());
  EXPECT_EQ(teardown.evidence.flushOutcome, c.flush);
  EXPECT_EQ(teardown.evidence.teardownOutcome, c.teardown);
  EXPECT_EQ(teardown.evidence.workerCleanup, CleanupOutcome::completed);
  // The sockets are not handled by the teardown itself, so their cleanup is notApplicable until
  // the record is closed.
  EXPECT_EQ(teardown.evidence.socketCleanup, CleanupOutcome::notApplicable);
  EXPECT_EQ(teardown.forced_stages, 0u);
  // close_session_record consumes the record, so the moved-from shell is dropped right after.
  const auto closed = close_session_record(std::move(*record), teardown);
  EXPECT_EQ(closed.evidence.socketCleanup, c.socket_cleanup);
  record.reset();
  const auto requests = receiver->requests();
  std::vector<std::string> sent;
  for (std::size_t i = before; i < requests.size(); ++i) sent.push_back(requests[i].method);
  EXPECT_EQ(sent, c.sent);
  EXPECT_TRUE(receiver->endpoints().wait_for_closed_event_connections(1, 2s));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TeardownTest,
    ::testing::Values(
        TeardownCase{"BothSucceed",
                     nullptr,
                     R::succeeded,
                     R::succeeded,
                     CleanupOutcome::completed,
                     {"FLUSH", "TEARDOWN"}},
        TeardownCase{"Any2xxSucceeds",
                     [](auto& r) {
                       // Any 2xx counts for the teardown requests (204 and 202 here), unlike the
                       // initial requests, which need exactly 200.
                       r.script("FLUSH", "", ScriptedReply::status(204, "No Content"));
                       r.script("TEARDOWN", "", ScriptedReply::status(202, "Accepted"));
                     },
                     R::succeeded,
                     R::succeeded,
                     CleanupOutcome::completed,
                     {"FLUSH", "TEARDOWN"}},
        TeardownCase{
            "FlushRejectedStillTearsDown",
            [](auto& r) { r.script("FLUSH", "", ScriptedReply::status(400, "Bad Request")); },
            R::rejected,
            R::succeeded,
            CleanupOutcome::completed,
            {"FLUSH", "TEARDOWN"}},
        TeardownCase{"TeardownRejected",
                     [](auto& r) {
                       // A rejected TEARDOWN still leaves a completed socket cleanup; in these
                       // cases only a transport failure forces it.
                       r.script("TEARDOWN", "",
                                ScriptedReply::status(500, "Internal Server Error"));
                     },
                     R::succeeded,
                     R::rejected,
                     CleanupOutcome::completed,
                     {"FLUSH", "TEARDOWN"}},
        TeardownCase{"FlushTransportPoisonsTheTeardown",
                     [](auto& r) { r.script("FLUSH", "", ScriptedReply::close_connection()); },
                     R::transportFailed,
                     R::skippedControlPoisoned,
                     CleanupOutcome::forced,
                     {"FLUSH"}},
        TeardownCase{"TeardownTransport",
                     [](auto& r) { r.script("TEARDOWN", "", ScriptedReply::close_connection()); },
                     R::succeeded,
                     R::transportFailed,
                     CleanupOutcome::forced,
                     {"FLUSH", "TEARDOWN"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Even with 10 s left, an unanswered FLUSH gets about 2 s; 1900 ms allows for timer slack. Its
// poisoned connection then skips the TEARDOWN, which is never sent.
TEST_F(StartedSessionTest, ASilentFlushGetsTwoSecondsAndSkipsTheTeardown) {
  receiver->script("FLUSH", "", ScriptedReply::silence());
  const auto started_at = Clock::now();
  auto teardown = flush_and_teardown(*record, Clock::now() + 10s);
  const auto took = elapsed_since(started_at);
  EXPECT_EQ(teardown.evidence.flushOutcome, R::deadlineExceeded);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::skippedControlPoisoned);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(count_of("TEARDOWN"), 0u);
}

TEST_F(StartedSessionTest, TheTeardownGetsOnlyWhatTheFlushLeftOfTheDeadline) {
  // The lambda is invoked at once, so the delayed reply can be built in one expression.
  receiver->script("FLUSH", "", [] {
    auto reply = ScriptedReply::status(200, "OK");
    reply.delay = 1200ms;
    return reply;
  }());
  receiver->script("TEARDOWN", "", ScriptedReply::silence());
  const auto started_at = Clock::now();
  // The FLUSH answers after 1200 ms of a 1500 ms deadline, leaving the silent TEARDOWN about 300
  // ms. It is still sent, but it ends at or just after the deadline.
  const auto deadline = started_at + 1500ms;
  auto teardown = flush_and_teardown(*record, deadline);
  const auto ended_at = Clock::now();
  EXPECT_EQ(teardown.evidence.flushOutcome, R::succeeded);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::deadlineExceeded);
  EXPECT_GE(ended_at, deadline);
  EXPECT_LT(ended_at - deadline, 1s);  // not the 2 s a TEARDOWN gets with time to spare
  EXPECT_EQ(count_of("TEARDOWN"), 1u);
}

TEST_F(StartedSessionTest, APassedDeadlineSendsNothingAndStillPoisons) {
  // The deadline is already past before anything starts.
  auto teardown = flush_and_teardown(*record, Clock::now() - 1ms);
  EXPECT_EQ(teardown.evidence.flushOutcome, R::deadlineExceeded);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::deadlineExceeded);
  EXPECT_TRUE(connection_poisoned());
  EXPECT_EQ(count_of("FLUSH") + count_of("TEARDOWN"), 0u);
  // Even though nothing is sent, the control connection is closed.
  EXPECT_TRUE(receiver->wait_for_closed_connections(1, 2s));
}

TEST_F(StartedSessionTest, AnAlreadyPoisonedConnectionSkipsBothRequests) {
  // The connection is poisoned by a failed exchange before the teardown begins.
  ASSERT_NO_FATAL_FAILURE(poison_by_failed_exchange());
  auto teardown = flush_and_teardown(*record, Clock::now() + 10s);
  EXPECT_EQ(teardown.evidence.flushOutcome, R::skippedControlPoisoned);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::skippedControlPoisoned);
  // Neither request ran to close things down in order, so the socket cleanup is forced.
  EXPECT_EQ(close_session_record(std::move(*record), teardown).evidence.socketCleanup,
            CleanupOutcome::forced);
  EXPECT_EQ(count_of("FLUSH") + count_of("TEARDOWN"), 0u);
}

// The quick close: nothing is sent; what it finds decides both outcomes; always one forced stage.
TEST_F(StartedSessionTest, TheQuickCloseSendsNothing) {
  // Closes the transport at once, with no FLUSH or TEARDOWN.
  auto teardown = abort_session_transport(*record);
  EXPECT_EQ(teardown.evidence.flushOutcome, R::deadlineExceeded);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::deadlineExceeded);
  // The timing responder's worker is stopped during the quick close, so its cleanup has an
  // outcome.
  EXPECT_NE(teardown.evidence.workerCleanup, CleanupOutcome::notApplicable);
  EXPECT_EQ(teardown.forced_stages, 1u);
  EXPECT_EQ(record->state, TransportState::closed);
  EXPECT_TRUE(connection_poisoned());
  EXPECT_FALSE(record->timing_responder.worker.has_thread());
  EXPECT_TRUE(receiver->endpoints().wait_for_closed_event_connections(1, 2s));
  EXPECT_EQ(close_session_record(std::move(*record), teardown).evidence.socketCleanup,
            CleanupOutcome::forced);
  EXPECT_EQ(count_of("FLUSH") + count_of("TEARDOWN"), 0u);
  EXPECT_TRUE(receiver->wait_for_closed_connections(1, 2s));
}

// Compared with the plain quick close, a connection that was already poisoned turns both outcomes
// from deadlineExceeded into skippedControlPoisoned.
TEST_F(StartedSessionTest, TheQuickCloseOfAPoisonedConnectionSaysSo) {
  ASSERT_NO_FATAL_FAILURE(poison_by_failed_exchange());
  auto teardown = abort_session_transport(*record);
  EXPECT_EQ(teardown.evidence.flushOutcome, R::skippedControlPoisoned);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::skippedControlPoisoned);
}

// A poisoned lock is reported as transportFailed, not skippedControlPoisoned, by both the orderly
// teardown and the quick close, and nothing is sent.
TEST_F(StartedSessionTest, APoisonedLockCountsAsATransportFailure) {
  ASSERT_NO_FATAL_FAILURE(poison_connection());
  auto teardown = flush_and_teardown(*record, Clock::now() + 10s);
  EXPECT_EQ(teardown.evidence.flushOutcome, R::transportFailed);
  EXPECT_EQ(teardown.evidence.teardownOutcome, R::transportFailed);
  EXPECT_EQ(count_of("FLUSH") + count_of("TEARDOWN"), 0u);
  EXPECT_EQ(abort_session_transport(*record).evidence.flushOutcome, R::transportFailed);
}

TEST_F(StartedSessionTest, DroppingAnActiveRecordClosesEverythingWithoutARequest) {
  const std::size_t before = receiver->requests().size();
  auto connection = record->connection;  // kept, to look at it after the drop
  record.reset();
  EXPECT_TRUE(connection->lock()->is_poisoned());
  // Dropping the record released its reference, leaving the local copy as the only owner.
  EXPECT_EQ(connection.use_count(), 1);
  EXPECT_TRUE(receiver->endpoints().wait_for_closed_event_connections(1, 2s));
  EXPECT_TRUE(receiver->wait_for_closed_connections(1, 2s));
  // Dropping an active record closes the control and event connections but sends no request.
  EXPECT_EQ(receiver->requests().size(), before);
}

// Only the teardown's own FLUSH and TEARDOWN reach the receiver; dropping the record afterwards
// adds none.
TEST_F(StartedSessionTest, DroppingARecordAfterItsTeardownSendsNothingMore) {
  (void)flush_and_teardown(*record, Clock::now() + 10s);
  record.reset();
  EXPECT_TRUE(receiver->wait_for_closed_connections(1, 2s));
  EXPECT_EQ(count_of("FLUSH"), 1u);
  EXPECT_EQ(count_of("TEARDOWN"), 1u);
}

// A record is moved on its way from the start sequence to the runner, and a move copies the key
// (an array): the record moved from wipes its copy when it is dropped, as the last one does.
TEST_F(StartedSessionTest, NoRecordAKeyWasMovedThroughKeepsACopy) {
  kestrune::testing::SecretScanner scanner;
  // The key is wiped, then filled with the scanner's secret, so copies() can count where the
  // secret lives.
  support::wipe(record->audio_key);
  std::copy(scanner.secret().begin(), scanner.secret().end(), record->audio_key.begin());
  // Move construction copies the key array, so for a moment both records hold it.
  auto moved = std::make_unique<RtspSession>(std::move(*record));
  record.reset();                   // the record moved from
  // Only the record moved to still holds the secret, so the moved-from one wiped its copy when
  // dropped.
  EXPECT_EQ(scanner.copies(), 1u);  // the record moved to
  moved.reset();
  // The last record wipes its copy as well, and no copy remains.
  EXPECT_EQ(scanner.copies(), 0u);
}

}  // namespace
}  // namespace kestrune::engine::testing
