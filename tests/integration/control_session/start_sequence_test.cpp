// The session start against the loopback receiver: the requests in order, the progress lines, the
// record it returns, every failure with the clean-up it implies, and stop requests on the way.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "engine/core/start_point.hpp"
#include "engine/core/start_point_testing.hpp"
#include "engine/plist/plist_codec.hpp"
#include "engine/rtsp/session_keys.hpp"
#include "platform/tcp_listener.hpp"
#include "session_fixture.hpp"
#include "tests/support/captured_stderr.hpp"

namespace kestrune::engine::testing {
namespace {

using test_receiver::ConnectionContext;
using test_receiver::ReceivedRequest;
using test_receiver::ScriptedReply;
using test_receiver::ScriptedResponse;
using test_receiver::SetupPhase;
using test_receiver::UdpEndpoint;

// Matches an upper-case UUID in the 8-4-4-4-12 grouping, with 4 leading the third group and one of
// 8, 9, A or B leading the fourth; a lower-case UUID fails, so the test also pins the case of the
// one the start generates.
const std::regex kUpperUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

std::string header_or_none(const ReceivedRequest& request, std::string_view name) {
  return request.header(name).value_or("<none>");
}

// Every line must match its pattern, in order, and no line may be left over.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  for (std::size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
    const std::string line = i < lines.size() ? lines[i] : "<missing>";
    const std::string pattern = i < patterns.size() ? patterns[i] : "<none expected>";
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern)))
        << "line " << i << ": " << line << "\n  pattern: " << pattern;
  }
}

// Ports are spliced into regex patterns as plain decimal text; digits have no regex meaning, so no
// escaping is needed.
std::string port_text(std::uint16_t port) { return std::to_string(port); }

// Adds nothing to the fixture: unlike the feedback tests, which start a session in SetUp, each
// test here starts it itself, after scripting the receiver or capturing stderr as it needs.
class StartSequenceTest : public SessionFixture {};

TEST_F(StartSequenceTest, AWholeStartSendsEveryRequestInOrderAndReturnsAnActiveRecord) {
  // Capture begins before the start, so the first captured line is tcp_connect and finish_lines()
  // returns the start's own lines and nothing else.
  test_support::CapturedStderr captured;
  const auto started_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto lines = captured.finish_lines();
  const RtspSession& session = *record;

  // The record.
  const std::string prefix = "rtsp://127.0.0.1/";
  // The URL is the loopback base followed by the session UUID; the same UUID must also appear in
  // the "session uuid=" progress line checked below.
  ASSERT_TRUE(session.url.starts_with(prefix)) << session.url;
  const std::string uuid = session.url.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(uuid, kUpperUuid)) << uuid;
  // The record's remote ports must equal the ports of the receiver's own sockets, and its local
  // ports the ports its own sockets are bound to.
  const auto& endpoints = receiver->endpoints();
  EXPECT_EQ(session.state, TransportState::active);
  EXPECT_EQ(session.event_port, endpoints.event_port());
  EXPECT_EQ(session.remote_timing_port, endpoints.port(UdpEndpoint::timing));
  EXPECT_EQ(session.data_port, endpoints.port(UdpEndpoint::data));
  EXPECT_EQ(session.remote_control_port, endpoints.port(UdpEndpoint::control));
  EXPECT_EQ(session.local_timing_port, session.timing_responder.local_port);
  EXPECT_EQ(session.local_control_port, session.control_socket.local_port().value());
  // The control socket is bound to the wildcard address, not to loopback, even though the receiver
  // is on 127.0.0.1.
  EXPECT_EQ(session.control_socket.local_address()->ip_string(), "0.0.0.0");
  EXPECT_EQ(session.receiver_address, platform::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(session.events_connection.has_value());
  // The events connection held by the record must also have been accepted on the receiver's side,
  // within 2 s.
  EXPECT_TRUE(endpoints.wait_for_event_connections(1, 2s));
  ASSERT_TRUE(receiver->session_keys().has_value());
  // The record's audio key must be the same bytes as the events_key the receiver derived for this
  // session.
  EXPECT_EQ(session.audio_key, receiver->session_keys()->events_key);
  {
    // The braces limit the guard's life, so the connection lock is released right after these
    // three checks.
    auto connection = session.connection->lock();
    EXPECT_FALSE(connection->is_poisoned());
    // RECORD runs under a shorter timeout (see RecordGetsTwoSecondsOnly); after a successful start
    // the connection must be back on the standard one.
    EXPECT_EQ(connection->request_timeout(), kRtspRequestTimeout);
    // The receiver's Session value is kept whole, ";timeout=60" included, and the table below
    // expects it sent back verbatim from the second SETUP on.
    EXPECT_EQ(connection->session_id(), "7A1C2E30;timeout=60");
  }
  // A successful start leaves no shutdown deadline armed and no clean-up evidence; the failure
  // cases below expect the opposite.
  EXPECT_FALSE(deadline_armed());
  EXPECT_EQ(evidence(), ShutdownEvidence{});
  EXPECT_LT(elapsed_since(started_at), 5s);

  // The requests, their CSeq and what each carried.
  const auto requests = receiver->requests();
  // Seven requests make up a start; the feedback tests rely on the same count.
  ASSERT_EQ(requests.size(), 7u);
  // The uri is a std::string because the session URL is known only once the start has returned.
  const struct {
    const char* method;
    std::string uri;
    const char* content_type;
    bool encrypted;
    const char* session_header;
  } expected[] = {
      {"GET", "/info", "application/x-apple-binary-plist", false, "<none>"},
      {"POST", "/pair-setup", "application/octet-stream", false, "<none>"},
      {"POST", "/pair-setup", "application/octet-stream", false, "<none>"},
      {"OPTIONS", "*", "<none>", true, "<none>"},
      {"SETUP", session.url, "application/x-apple-binary-plist", true, "<none>"},
      {"SETUP", session.url, "application/x-apple-binary-plist", true, "7A1C2E30;timeout=60"},
      {"RECORD", session.url, "<none>", true, "7A1C2E30;timeout=60"},
  };
  // The device ID of the first request must be six colon-separated upper-case hex pairs, and every
  // later request must carry that same value.
  const std::string device_id = header_or_none(requests[0], "X-Apple-Device-ID");
  EXPECT_TRUE(std::regex_match(device_id, std::regex("[0-9A-F]{2}(:[0-9A-F]{2}){5}"))) << device_id;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].uri, expected[i].uri);
    // CSeq starts at 1 and has no gaps: request i carries i + 1.
    EXPECT_EQ(requests[i].cseq(), i + 1);
    // The three requests before pairing completes go in the clear; from OPTIONS on every request
    // is encrypted.
    EXPECT_EQ(requests[i].encrypted, expected[i].encrypted);
    EXPECT_EQ(header_or_none(requests[i], "Content-Type"), expected[i].content_type);
    EXPECT_EQ(header_or_none(requests[i], "Session"), expected[i].session_header);
    EXPECT_EQ(header_or_none(requests[i], "X-Apple-Device-ID"), device_id);
  }
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_TRUE(requests[3].body.empty());
  // Phase one announces the local timing port and phase two the local control port, each through
  // the SETUP body.
  EXPECT_EQ(test_receiver::setup_phase_of(requests[4]), SetupPhase::one);
  EXPECT_EQ(test_receiver::announced_sender_port(requests[4]), session.local_timing_port);
  EXPECT_EQ(test_receiver::setup_phase_of(requests[5]), SetupPhase::two);
  EXPECT_EQ(test_receiver::announced_sender_port(requests[5]), session.local_control_port);
  auto setup1 = decode_binary_plist(requests[4].body);
  ASSERT_TRUE(setup1);
  // The shape lists every key with its type, so the phase-one body has exactly these four keys and
  // no others.
  EXPECT_EQ(plist_dictionary_shape(setup1->get()),
            "deviceID:string,sessionUUID:string,timingPort:integer,timingProtocol:string");
  const std::vector<test_receiver::ReceivedRequest>& all = requests;
  // Only these three headers are collected, in the order they were sent, so the comparison checks
  // both their values and their order.
  std::vector<std::pair<std::string, std::string>> record_headers;
  for (const auto& header : all[6].headers) {
    if (header.name == "X-Apple-ProtocolVersion" || header.name == "Range" ||
        header.name == "RTP-Info") {
      record_headers.emplace_back(header.name, header.value);
    }
  }
  EXPECT_EQ(
      record_headers,
      (std::vector<std::pair<std::string, std::string>>{
          {"X-Apple-ProtocolVersion", "1"}, {"Range", "npt=0-"}, {"RTP-Info", "seq=0;rtptime=0"}}));
  EXPECT_TRUE(all[6].body.empty());

  // The progress lines.
  const auto rtsp_line = [](const char* method, int cseq) {
    return std::string("rtsp method=") + method + " cseq=" + std::to_string(cseq) +
           " status=200 elapsed_ms=\\d+";
  };
  const std::string timing = port_text(session.local_timing_port);
  const std::string event = port_text(session.event_port);
  // The setup1_send line gives timingProtocol's value, where the shape at 372 gives its type. The
  // expected response_types show timingPort and streamID as optional, which the absent-field test
  // below relies on.
  expect_lines(
      lines,
      {
          "stage=tcp_connect target=<redacted>",
          rtsp_line("GET", 1),
          "stage=info status=200 body_bytes=" +
              std::to_string(test_receiver::default_info_body().size()),
          rtsp_line("POST", 2),
          rtsp_line("POST", 3),
          rtsp_line("OPTIONS", 4),
          "stage=encrypted_options status=200",
          "session uuid=" + uuid,
          "stage=setup1_send local_timing_port=" + timing +
              " body_bytes=" + std::to_string(requests[4].body.size()) +
              " fields=deviceID:string,sessionUUID:string,timingPort:integer,timingProtocol:NTP",
          rtsp_line("SETUP", 5),
          "stage=setup1_response body_bytes=\\d+ shape=eventPort:integer,timingPort:integer",
          "stage=setup1 local_timing_port=" + timing + " event_port=" + event +
              " remote_timing_port=" + port_text(endpoints.port(UdpEndpoint::timing)) +
              " response_types=eventPort:integer,timingPort:optional_integer",
          "stage=events connected=true port=" + event,
          rtsp_line("SETUP", 6),
          "stage=setup2_response body_bytes=\\d+ "
          "type96_shape=type:integer,dataPort:integer,controlPort:integer,streamID:integer",
          "stage=setup2 local_control_port=" + port_text(session.local_control_port) +
              " data_port=" + port_text(session.data_port) +
              " control_port=" + port_text(session.remote_control_port) +
              " stream_id=1 response_types=type:integer,dataPort:integer,controlPort:integer,"
              "streamID:optional_integer request_shk_type=data",
          rtsp_line("RECORD", 7),
          "stage=record status=200",
      });
}

TEST_F(StartSequenceTest, TheTimingResponderAnswersOnThePortTheSetupAnnounced) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  // A 32-byte datagram with only its first two bytes set; the responder is expected to reply to
  // it.
  std::vector<std::uint8_t> request(32, 0);
  request[0] = 0x80;
  request[1] = 0xD2;
  const auto& endpoints = receiver->endpoints();
  // Sent from the receiver's timing socket to the local timing port held in the record, the one
  // phase one announced (checked in the first test).
  ASSERT_TRUE(endpoints.send_from(UdpEndpoint::timing, request,
                                  platform::SocketAddress::loopback_v4(record->local_timing_port)));
  // The responder answers the sender's address, so the reply arrives on the receiver's timing
  // socket; only its second byte is checked.
  ASSERT_TRUE(endpoints.wait_for_datagrams(UdpEndpoint::timing, 1, 2s));
  EXPECT_EQ(endpoints.datagrams(UdpEndpoint::timing)[0].bytes[1], 0xD3);
}

// Starts that succeed all the same, each with its one warning line.
struct TolerableCase {
  // Shows as the case name through the INSTANTIATE name generator.
  const char* name;
  // Runs on the options before the receiver is started; it may be null.
  std::function<void(test_receiver::ReceiverOptions&)> configure;
  // Runs on the started receiver; it may be null.
  std::function<void(test_receiver::TestReceiver&)> script;
  // A whole stderr line that must appear exactly as written.
  const char* warning;
};

class TolerableStartTest : public StartSequenceTest,
                           public ::testing::WithParamInterface<TolerableCase> {};

// Port 0 lets the kernel choose a free loopback port; the listener closes on return, so a connect
// to that port is expected to be refused.
std::uint16_t closed_tcp_port() {
  auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback_v4(0)).value();
  return listener.local_address()->port();  // closed again when the listener goes
}

TEST_P(TolerableStartTest, StartsWithItsWarning) {
  test_receiver::ReceiverOptions options;
  // Either hook may be null, so each is tested before it is called.
  if (GetParam().configure) GetParam().configure(options);
  ASSERT_NO_FATAL_FAILURE(start_receiver(std::move(options)));
  // Scripts are set after start_receiver, so they apply to the receiver this case started.
  if (GetParam().script) GetParam().script(*receiver);
  test_support::CapturedStderr captured;
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto lines = captured.finish_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().warning), lines.end());
  // Whatever was warned about, the start must still end with the RECORD line.
  EXPECT_EQ(lines.back(), "stage=record status=200");
  EXPECT_EQ(record->state, TransportState::active);
  EXPECT_FALSE(deadline_armed());
}

INSTANTIATE_TEST_SUITE_P(
    Warnings, TolerableStartTest,
    ::testing::Values(
        TolerableCase{"OptionsRejected", nullptr,
                      [](test_receiver::TestReceiver& r) {
                        // A rejected encrypted OPTIONS only warns; the start goes on to SETUP.
                        r.script("OPTIONS", "*", ScriptedReply::status(404, "Not Found"));
                      },
                      "warning[encrypted_options]: RTSP 404"},
        TolerableCase{"RecordAnswered204", nullptr,
                      [](test_receiver::TestReceiver& r) {
                        // A 204 answer to RECORD is accepted, and the start still logs its record
                        // line with status=200. That is the line this case looks for, since it has
                        // no warning of its own.
                        r.script("RECORD", "", ScriptedReply::status(204, "No Content"));
                      },
                      "stage=record status=200"},
        TolerableCase{"NoSessionHeader",
                      [](test_receiver::ReceiverOptions& o) { o.session.session_header.reset(); },
                      nullptr,
                      "warning[setup1]: missing Session header, using compatibility value 1"},
        TolerableCase{
            "EventPortClosed",
            [](test_receiver::ReceiverOptions& o) { o.session.event_port = closed_tcp_port(); },
            nullptr, "warning[events]: connection failed"}),
    [](const auto& p) { return std::string(p.param.name); });

// Covers the compatibility value named in the NoSessionHeader warning: Session "1" is sent from
// the second SETUP on.
TEST_F(StartSequenceTest, WithoutASessionHeaderTheLaterRequestsCarrySessionOne) {
  test_receiver::ReceiverOptions options;
  options.session.session_header.reset();
  ASSERT_NO_FATAL_FAILURE(start_receiver(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto setups = receiver->requests_with("SETUP");
  ASSERT_EQ(setups.size(), 2u);
  // The first SETUP carries no Session header whether or not the receiver would give one.
  EXPECT_EQ(setups[0].header("Session"), std::nullopt);
  EXPECT_EQ(setups[1].header("Session"), "1");
  EXPECT_EQ(receiver->requests_with("RECORD").at(0).header("Session"), "1");
}

TEST_F(StartSequenceTest, AnAbsentTimingPortAndStreamIdAreShownAsAbsent) {
  test_receiver::ReceiverOptions options;
  // The phase-one answer then has no timingPort and the phase-two answer no streamID; both are
  // optional, so the start still succeeds.
  options.session.announce_timing_port = false;
  options.session.stream_id.reset();
  ASSERT_NO_FATAL_FAILURE(start_receiver(std::move(options)));
  test_support::CapturedStderr captured;
  ASSERT_NO_FATAL_FAILURE(start_session());
  const std::string text = captured.finish();
  // The surrounding spaces make each search match the whole field, not just a prefix of another
  // value.
  EXPECT_NE(text.find(" remote_timing_port=<absent> "), std::string::npos) << text;
  EXPECT_NE(text.find(" stream_id=<absent> "), std::string::npos) << text;
  EXPECT_EQ(record->remote_timing_port, std::nullopt);
}

TEST_F(StartSequenceTest, AnEventPortWhereNothingListensOnlyWarns) {
  test_receiver::ReceiverOptions options;
  options.session.event_port = closed_tcp_port();
  ASSERT_NO_FATAL_FAILURE(start_receiver(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(start_session());
  // The failed events connect leaves no connection in the record; the start still reaches RECORD
  // exactly once.
  EXPECT_FALSE(record->events_connection.has_value());
  EXPECT_EQ(receiver->endpoints().event_connections_accepted(), 0u);
  EXPECT_EQ(count_of("RECORD"), 1u);
}

// A failed start: its kind, what its error says, and what it left behind.
struct FailureCase {
  // Shows as the case name through the INSTANTIATE name generator.
  const char* name;
  // Scripts the one failure this case provokes; it runs before the start.
  std::function<void(test_receiver::TestReceiver&)> script;
  // Failures before the encrypted OPTIONS succeeds are reported as connect_or_info or pairing,
  // depending on the step.
  StartupErrorKind kind;
  const char* error_text;  // a part of the described error
  // Four outcomes. The first stays notApplicable until the timing responder has started; the
  // second is forced once the connection was closed under the exchange. The third and fourth
  // record FLUSH and TEARDOWN, which only a start that got past RECORD has reason to send.
  ShutdownEvidence evidence;
  std::uint32_t forced_stages;       // 1 only where the quick close ran
  std::vector<std::string> methods;  // every request the receiver got, in order
};

// The four requests before the first SETUP, shared by the later cases.
const std::vector<std::string> kUpToOptions = {"GET", "POST", "POST", "OPTIONS"};
// Takes first by value, so appending never alters kUpToOptions.
std::vector<std::string> then(std::vector<std::string> first, std::vector<std::string> more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

class FailedStartTest : public StartSequenceTest,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedStartTest, ReportsItsKindAndCleansUp) {
  const FailureCase& c = GetParam();
  // Scripted on the fixture's default receiver before the start, so the very first matching
  // request meets the failure.
  c.script(*receiver);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, c.kind);
  // Only a part of the described error is checked, so the wrapping text around it may change.
  EXPECT_NE(started.error().error.describe().find(c.error_text), std::string::npos)
      << started.error().error.describe();
  // Every failure after the connection exists arms the shutdown deadline; a refused connect and a
  // stop before the start do not.
  EXPECT_TRUE(deadline_armed());
  expect_evidence(evidence(), c.evidence, c.forced_stages > 0);
  EXPECT_EQ(forced_stages(), c.forced_stages);
  // The sender must close its connection on every failure; waiting up to 2 s for that also leaves
  // the receiver's method list complete before it is read.
  EXPECT_TRUE(receiver->wait_for_closed_connections(1, 2s));
  EXPECT_EQ(methods(), c.methods);
}

// Short names that keep the evidence rows of the tables below on one line.
constexpr auto kNA = RequestOutcome::notApplicable;
constexpr auto kCompleted = CleanupOutcome::completed;
constexpr auto kForced = CleanupOutcome::forced;
constexpr auto kNoWorker = CleanupOutcome::notApplicable;

// Replaces only the body; the rest of the reply keeps ScriptedResponse's defaults.
ScriptedReply with_body(std::vector<std::uint8_t> body) {
  ScriptedResponse response;
  response.body = std::move(body);
  return ScriptedReply::with(std::move(response));
}

// A well-formed binary plist dictionary with no keys, so a SETUP answer fails on its first
// required field, not on decoding. value() throws if encoding fails.
std::vector<std::uint8_t> empty_dictionary() {
  PlistValue value(plist_new_dict());
  return encode_binary_plist(value.get()).value();
}

// Cases that close the connection show a forced second outcome; rejections leave it completed,
// because the connection can still be closed in order.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, FailedStartTest,
    ::testing::Values(
        FailureCase{
            "InfoRejected",
            [](auto& r) { r.script("GET", "/info", ScriptedReply::status(404, "Not Found")); },
            StartupErrorKind::connect_or_info,
            "GET /info returned RTSP 404 Not Found",
            {kNoWorker, kCompleted, kNA, kNA},
            0,
            {"GET"}},
        FailureCase{"InfoConnectionClosed",
                    [](auto& r) { r.script("GET", "/info", ScriptedReply::close_connection()); },
                    StartupErrorKind::connect_or_info,
                    "read GET CSeq 1 response",
                    {kNoWorker, kForced, kNA, kNA},
                    0,
                    {"GET"}},
        FailureCase{"PairingM1Rejected",
                    [](auto& r) {
                      // Fails the first pair-setup POST, so the receiver sees a single POST and no
                      // second one.
                      r.script("POST", "/pair-setup", ScriptedReply::status(401, "Unauthorized"));
                    },
                    StartupErrorKind::pairing,
                    "pair-setup M1 returned RTSP 401 Unauthorized",
                    {kNoWorker, kCompleted, kNA, kNA},
                    0,
                    {"GET", "POST"}},
        FailureCase{"OptionsTransport",
                    [](auto& r) { r.script("OPTIONS", "*", ScriptedReply::close_connection()); },
                    StartupErrorKind::pairing,
                    "encrypted OPTIONS transport",
                    {kNoWorker, kForced, kNA, kNA},
                    0,
                    kUpToOptions},
        FailureCase{"Setup1Rejected",
                    [](auto& r) {
                      // With no count given, the first SETUP already fails, so the start stops in
                      // phase one and no second SETUP follows.
                      r.script("SETUP", "", ScriptedReply::status(500, "Internal Server Error"));
                    },
                    StartupErrorKind::setup_phase1,
                    "SETUP phase 1 returned RTSP 500 Internal Server Error",
                    {kCompleted, kCompleted, kNA, kNA},
                    0,
                    then(kUpToOptions, {"SETUP"})},
        FailureCase{"Setup1Transport",
                    [](auto& r) { r.script("SETUP", "", ScriptedReply::close_connection()); },
                    StartupErrorKind::setup_phase1,
                    "SETUP phase 1 transport",
                    {kCompleted, kForced, kNA, kNA},
                    0,
                    then(kUpToOptions, {"SETUP"})},
        FailureCase{"Setup1AnswerWithoutEventPort",
                    [](auto& r) { r.script("SETUP", "", with_body(empty_dictionary())); },
                    StartupErrorKind::setup_phase1,
                    "plist missing eventPort",
                    {kCompleted, kCompleted, kNA, kNA},
                    0,
                    then(kUpToOptions, {"SETUP"})},
        FailureCase{"Setup2Rejected",
                    [](auto& r) {
                      // Answers once with 453 after letting one SETUP through normally, so phase
                      // one succeeds and only phase two is rejected.
                      r.script("SETUP", "", ScriptedReply::status(453, "Not Enough Bandwidth"), 1,
                               1);
                    },
                    StartupErrorKind::setup_phase2,
                    "SETUP phase 2 returned RTSP 453 Not Enough Bandwidth",
                    {kCompleted, kCompleted, kNA, kNA},
                    0,
                    then(kUpToOptions, {"SETUP", "SETUP"})},
        FailureCase{"Setup2AnswerWithoutStreams",
                    [](auto& r) { r.script("SETUP", "", with_body(empty_dictionary()), 1, 1); },
                    StartupErrorKind::setup_phase2,
                    "SETUP phase 2 response has no streams array",
                    {kCompleted, kCompleted, kNA, kNA},
                    0,
                    then(kUpToOptions, {"SETUP", "SETUP"})},
        FailureCase{"RecordRejected",
                    [](auto& r) {
                      // A rejected RECORD leaves the connection usable, so FLUSH and TEARDOWN are
                      // sent and succeed. A closed one leaves both skipped, and the quick close
                      // runs as the one forced stage.
                      r.script("RECORD", "", ScriptedReply::status(453, "Not Enough Bandwidth"));
                    },
                    StartupErrorKind::record_rejected,
                    "RECORD returned RTSP 453 Not Enough Bandwidth",
                    {kCompleted, kCompleted, RequestOutcome::succeeded, RequestOutcome::succeeded},
                    0,
                    then(kUpToOptions, {"SETUP", "SETUP", "RECORD", "FLUSH", "TEARDOWN"})},
        FailureCase{"RecordTransport",
                    [](auto& r) { r.script("RECORD", "", ScriptedReply::close_connection()); },
                    StartupErrorKind::record_transport,
                    "RECORD transport",
                    {CleanupOutcome::forced, kForced, RequestOutcome::skippedControlPoisoned,
                     RequestOutcome::skippedControlPoisoned},
                    1,
                    then(kUpToOptions, {"SETUP", "SETUP", "RECORD"})}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StartSequenceTest, ARefusedConnectionFailsBeforeAnythingIsHeld) {
  test_support::CapturedStderr captured;
  // No receiver takes part; the closed port refuses the connect, so nothing is held yet.
  auto started =
      start_airplay_session({platform::IpAddress::v4(127, 0, 0, 1), closed_tcp_port()}, *shared);
  const auto lines = captured.finish_lines();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::connect_or_info);
  // Only the connect line is written; the refusal adds no progress line of its own.
  EXPECT_EQ(lines, std::vector<std::string>{"stage=tcp_connect target=<redacted>"});
  EXPECT_FALSE(deadline_armed());
  EXPECT_EQ(evidence(), ShutdownEvidence{});
}

TEST_F(StartSequenceTest, AFailedSetupPhase1TransportWritesTheTimingHint) {
  // The receiver asks for the time once, as a real one does after SETUP, then hangs up.
  receiver->on(
      "SETUP", "",
      [](const ReceivedRequest& request, ConnectionContext& context) {
        // Built like the datagram of the timing responder test.
        std::vector<std::uint8_t> timing_request(32, 0);
        timing_request[1] = 0xD2;
        // The sender's announced timing port, or 0 if the SETUP body announced none.
        const auto port = test_receiver::announced_sender_port(request).value_or(0);
        // The count before sending, so the wait below is for exactly one more datagram: the
        // responder's answer.
        const auto before = context.endpoints.datagram_count(UdpEndpoint::timing);
        (void)context.endpoints.send_from(UdpEndpoint::timing, timing_request,
                                          platform::SocketAddress::loopback_v4(port));
        (void)context.endpoints.wait_for_datagrams(UdpEndpoint::timing, before + 1, 2s);
        // Hanging up after the timing exchange makes phase one fail as a transport error, which is
        // the case that writes the timing hint.
        return ScriptedReply::close_connection();
      },
      1);
  test_support::CapturedStderr captured;
  auto started = start();
  const std::string text = captured.finish();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::setup_phase1);
  // The diagnostic counts the timing requests the responder got: one here.
  EXPECT_NE(text.find("diagnostic[setup1]: timing_requests_received=1 "
                      "hint=verify_firewall_inbound_rule_for_sender\n"),
            std::string::npos)
      << text;
}

TEST_F(StartSequenceTest, RecordGetsTwoSecondsOnly) {
  // A RECORD left unanswered must time out at about 2 s; the 1900 ms lower bound allows for timer
  // slack.
  receiver->script("RECORD", "", ScriptedReply::silence());
  const auto started_at = Clock::now();
  auto started = start();
  const auto took = elapsed_since(started_at);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::record_transport);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);  // well short of the usual 10 s
  // The timed-out RECORD poisons the connection, so FLUSH is skipped rather than sent.
  EXPECT_EQ(evidence().flushOutcome, RequestOutcome::skippedControlPoisoned);
}

TEST_F(StartSequenceTest, AStopBeforeTheStartDoesNothingAtAll) {
  request_session_stop(*shared, false);
  *shared->deadline.lock() = std::nullopt;  // look only at what the start itself arms
  test_support::CapturedStderr captured;
  auto started = start();
  // A stop already requested ends the start before the connect, so not even the tcp_connect line
  // is written.
  EXPECT_TRUE(captured.finish().empty());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::cancelled);
  // No TCP connection reached the receiver at all.
  EXPECT_EQ(receiver->connections_accepted(), 0u);
  EXPECT_FALSE(deadline_armed());
}

// A stop requested while the receiver keeps one request waiting.
struct StopCase {
  const char* name;
  // The method whose request the receiver leaves unanswered.
  const char* method;
  std::size_t skip;           // matching requests answered normally first
  std::size_t requests_seen;  // when the stop is requested
  ShutdownEvidence evidence;
  std::uint32_t forced_stages;
};

class StopDuringStartTest : public StartSequenceTest,
                            public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringStartTest, EndsCancelledWithinAboutOneSlice) {
  const StopCase& c = GetParam();
  // Answers the first skip matching requests normally, then leaves the next one unanswered once.
  receiver->script(c.method, "", ScriptedReply::silence(), 1, c.skip);
  std::optional<Clock::time_point> stopped_at;
  // If the requests never arrive, stopped_at stays empty and the check after the join fails, not
  // the start.
  std::thread stopper([&] {
    if (receiver->wait_for_requests(c.requests_seen, 10s)) {
      std::this_thread::sleep_for(50ms);  // let the exchange settle into its wait
      stopped_at = Clock::now();
      // The stop comes from another thread while start() is blocked in the unanswered exchange.
      request_session_stop(*shared, false);
    }
  });
  auto started = start();
  const auto ended_at = Clock::now();
  stopper.join();
  ASSERT_TRUE(stopped_at.has_value());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::cancelled) << started.error().error.describe();
  EXPECT_LT(ended_at - *stopped_at, 1s);  // a slice is 100 ms; the responder stop adds little
  expect_evidence(evidence(), c.evidence, c.forced_stages > 0);
  EXPECT_EQ(forced_stages(), c.forced_stages);
  // No request follows the stop: the receiver saw exactly the ones it waited for.
  EXPECT_EQ(receiver->requests().size(), c.requests_seen);
}

INSTANTIATE_TEST_SUITE_P(
    AtEveryWait, StopDuringStartTest,
    ::testing::Values(StopCase{"DuringInfo", "GET", 0, 1, {kNoWorker, kForced, kNA, kNA}, 0},
                      StopCase{"DuringPairingM3", "POST", 1, 3, {kNoWorker, kForced, kNA, kNA}, 0},
                      StopCase{"DuringSetup1", "SETUP", 0, 5, {kCompleted, kForced, kNA, kNA}, 0},
                      StopCase{"DuringSetup2", "SETUP", 1, 6, {kCompleted, kForced, kNA, kNA}, 0},
                      StopCase{
                          "DuringRecord",
                          "RECORD",
                          0,
                          7,
                          {CleanupOutcome::forced, kForced, RequestOutcome::skippedControlPoisoned,
                           RequestOutcome::skippedControlPoisoned},
                          1}),
    [](const auto& p) { return std::string(p.param.name); });

// A stop requested right after a step of the start: the stop check that follows ends the start
// as cancelled, with the clean-up of what is held by then and no further request. A missed check
// would show: the next step would start the timing responder, poison the connection with a
// cancelled exchange (a forced socket clean-up), or return the started session.
struct StopPointCase {
  const char* name;
  // The point at which the observer requests the stop.
  StartPoint point;
  ShutdownEvidence evidence;
  std::vector<std::string> requests;
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const StopPointCase& c, std::ostream* os) { *os << c.name; }

class StopAtStartPoint : public StartSequenceTest,
                         public ::testing::WithParamInterface<StopPointCase> {};

TEST_P(StopAtStartPoint, EndsCancelledThere) {
  const StopPointCase& c = GetParam();
  // The hook is called at each start point with the shared state; it requests the stop only at
  // this case's point.
  observe_start_points_for_testing([point = c.point](SessionShared& at, StartPoint reached) {
    if (reached == point) request_session_stop(at, false);
  });
  auto started = start();
  // Cleared before any assertion can return early, so the hook does not outlive this test.
  observe_start_points_for_testing({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::cancelled) << started.error().error.describe();
  EXPECT_EQ(evidence(), c.evidence);
  // A stop seen at a check point cancels no exchange, so no stage is forced, unlike a stop during
  // a wait.
  EXPECT_EQ(forced_stages(), 0u);
  // Unlike a stop before the start, a stop at any of these points finds something held, so the
  // deadline is armed.
  EXPECT_TRUE(deadline_armed());
  EXPECT_EQ(methods(), c.requests);
}

// The requests up to the first and the second SETUP, shared with the cases below.
const std::vector<std::string> kToSetup1 = {"GET", "POST", "POST", "OPTIONS", "SETUP"};
const std::vector<std::string> kToSetup2 = {"GET", "POST", "POST", "OPTIONS", "SETUP", "SETUP"};

// TimingStarted stops before the first SETUP is sent, so its requests equal kUpToOptions; its
// first outcome is completed, not notApplicable, because the responder was started and had to be
// stopped.
INSTANTIATE_TEST_SUITE_P(Points, StopAtStartPoint,
                         ::testing::Values(StopPointCase{"OptionsAnswered",
                                                         StartPoint::options_answered,
                                                         {kNoWorker, kCompleted, kNA, kNA},
                                                         kUpToOptions},
                                           StopPointCase{"TimingStarted",
                                                         StartPoint::timing_started,
                                                         {kCompleted, kCompleted, kNA, kNA},
                                                         kUpToOptions},
                                           StopPointCase{"ControlSocketBound",
                                                         StartPoint::control_socket_bound,
                                                         {kCompleted, kCompleted, kNA, kNA},
                                                         kToSetup1},
                                           StopPointCase{"Setup2Answered",
                                                         StartPoint::setup2_answered,
                                                         {kCompleted, kCompleted, kNA, kNA},
                                                         kToSetup2},
                                           // The record exists by then: it gets FLUSH and TEARDOWN.
                                           StopPointCase{
                                               "RecordAnswered",
                                               StartPoint::record_answered,
                                               {kCompleted, kCompleted, RequestOutcome::succeeded,
                                                RequestOutcome::succeeded},
                                               {"GET", "POST", "POST", "OPTIONS", "SETUP", "SETUP",
                                                "RECORD", "FLUSH", "TEARDOWN"}}),
                         [](const auto& p) { return std::string(p.param.name); });

// A listener whose backlog is full and that never accepts: a connect to it waits.
class StalledListener {
 public:
  StalledListener() {
    // A raw socket, so the backlog passed to listen can be set to 0.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel pick a free loopback port, read back by
    // getsockname.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // On any failure port_ stays 0.
      return;
    }
    port_ = ntohs(address.sin_port);
    // Fill the backlog; the connects that do not complete at once stay pending.
    for (int i = 0; i < 4; ++i) {
      auto filler =
          platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port_), 200ms);
      if (filler) fillers_.push_back(std::move(*filler));
    }
  }
  // Only the listening descriptor is closed here; the filler streams close when the member vector
  // is destroyed afterwards.
  ~StalledListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Whether a connect to it really waits.
  bool stalls() const {
    // A connect that has not completed within 200 ms counts as a stall; so does one that fails
    // outright.
    return !platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port_), 200ms);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<platform::TcpStream> fillers_;
};

TEST_F(StartSequenceTest, AStopDuringTheEventsConnectWarnsAndThenCancels) {
  StalledListener stalled;
  if (!stalled.stalls()) GTEST_SKIP() << "this kernel completes every loopback connect";
  test_receiver::ReceiverOptions options;
  // The receiver announces the stalled port as its event port, so the events connect waits there.
  options.session.event_port = stalled.port();
  ASSERT_NO_FATAL_FAILURE(start_receiver(std::move(options)));
  std::thread stopper([&] {
    // Five requests means the first SETUP was sent; 300 ms more puts the stop inside the waiting
    // events connect.
    if (receiver->wait_for_requests(5, 10s)) {
      std::this_thread::sleep_for(300ms);
      request_session_stop(*shared, false);
    }
  });
  test_support::CapturedStderr captured;
  auto started = start();
  const std::string text = captured.finish();
  stopper.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartupErrorKind::cancelled);
  // The events step still ends with its warning before the stop takes effect.
  EXPECT_NE(text.find("warning[events]: connection failed\n"), std::string::npos) << text;
  // The stop check after the events step ended the start before the second SETUP.
  EXPECT_EQ(count_of("SETUP"), 1u);  // the stop check after the events step ended it
}

}  // namespace
}  // namespace kestrune::engine::testing
