// Request exchanges on the control connection against the loopback receiver over real TCP: CSeq
// matching, buffered responses, split reads, closures, silence, cancellation, the size cap, and
// the same on the encrypted connection after pairing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/rtsp/rtsp_connection.hpp"
#include "engine/rtsp/session_keys.hpp"
#include "engine/session/pair_setup.hpp"
#include "test-receiver/server_connection.hpp"
#include "test-receiver/test_receiver.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::CancelSource;
using kestrune::testing::wait_until;
using test_receiver::CSeqLine;
using test_receiver::ScriptedReply;
using test_receiver::ScriptedResponse;
using test_receiver::TestReceiver;

// Builds a response with the given CSeq line and the body copied in as bytes. Status, reason and
// the other fields keep the defaults of ScriptedResponse.
ScriptedResponse response_with(CSeqLine cseq, std::string body = {}) {
  ScriptedResponse response;
  response.cseq = std::move(cseq);
  response.body.assign(body.begin(), body.end());
  return response;
}

// Wraps the responses into one reply. Delay, write pieces and framing keep their defaults, and
// tests change them on the returned value before scripting it.
ScriptedReply reply_of(std::vector<ScriptedResponse> responses) {
  ScriptedReply reply;
  reply.responses = std::move(responses);
  return reply;
}

// Each test begins with a fresh receiver and a plain connection to it. Tests that loop over cases
// call connect() again for each case. This way one case's poisoned connection or advanced CSeq
// counter never reaches the next case.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // Replaces both the receiver and the connection. An ASSERT here only returns from this helper,
  // so callers that loop must check HasFatalFailure() themselves before going on.
  void connect() {
    auto started = TestReceiver::start();
    ASSERT_TRUE(started) << started.error().describe();
    receiver_ = std::move(*started);
    auto connected = engine::rtsp_connect_with_deadline(receiver_->address(), "02:00:00:00:00:01",
                                                        CancelSource(&stop_));
    ASSERT_TRUE(connected) << connected.error().describe();
    connection_.emplace(std::move(*connected));
  }

  // Pairs and switches to encrypted framing, as the start sequence does; CSeq 1 to 3 are used.
  void pair() {
    // GET /info takes CSeq 1 and the transient pairing takes 2 and 3. The first request after
    // pair() therefore carries CSeq 4, which the encrypted tests expect in their errors.
    auto info = engine::rtsp_exchange(*connection_, "GET", "/info", {}, {}, CancelSource(&stop_));
    ASSERT_TRUE(info) << info.error().describe();
    auto key = engine::pair_setup_transient(*connection_, CancelSource(&stop_));
    ASSERT_TRUE(key) << key.error().error.describe();
    // The control keys are derived from the pairing key's bytes. Once the cipher is enabled, every
    // later request and response on this connection is framed and encrypted.
    auto keys = engine::derive_session_keys(key->bytes);
    ASSERT_TRUE(keys);
    connection_->enable_control_cipher(keys->control_write_key, keys->control_read_key);
  }

  // A bare OPTIONS * with no extra headers and no body. It can be cancelled only through stop_.
  support::Result<engine::RtspResponse> options() {
    return engine::rtsp_exchange(*connection_, "OPTIONS", "*", {}, {}, CancelSource(&stop_));
  }

  // Shared by every CancelSource in the fixture. The cancellation test sets it from another thread
  // and clears it again before its last exchange.
  std::atomic<bool> stop_{false};
  std::unique_ptr<TestReceiver> receiver_;
  // Optional so that connect() can emplace a new connection and the refused-connect test can drop
  // it before the receiver goes away.
  std::optional<engine::RtspConnection> connection_;
};

TEST_F(ExchangeTest, CSeqOfTheResponseDecidesWhatHappensToIt) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> responses;
    const char* error;  // nullptr: the exchange returns the matching response
    const char* stderr_line;
  };
  // On a fresh connection the request is CSeq 1. shifted(-1) therefore answers with 0, which is
  // stale and discarded. shifted(1) answers with 2, which counts as a future CSeq. "+1" and a
  // value padded with spaces are still accepted as 1. Values that do not parse, including
  // 4294967297 (past 32 bits), fail the exchange.
  const Case cases[] = {
      {"stale one first is discarded",
       {response_with(CSeqLine::shifted(-1), "old"), response_with(CSeqLine::echo(), "new")},
       nullptr,
       "warning[rtsp_stale]: method=OPTIONS expected_cseq=1 stale_cseq=0 action=discard\n"},
      {"leading plus",
       {response_with(CSeqLine::literal("+1"), "new")},
       nullptr,
       "rtsp method=OPTIONS cseq=1 status=200 elapsed_ms="},
      {"spaces around", {response_with(CSeqLine::literal("   1  "), "new")}, nullptr, nullptr},
      {"from the future",
       {response_with(CSeqLine::shifted(1))},
       "RTSP future CSeq 2 while waiting for 1",
       nullptr},
      {"missing", {response_with(CSeqLine::omitted())}, "RTSP response is missing CSeq", nullptr},
      {"empty",
       {response_with(CSeqLine::literal(""))},
       "invalid RTSP response CSeq: cannot parse integer from empty string",
       nullptr},
      {"letter after the digits",
       {response_with(CSeqLine::literal("1a"))},
       "invalid RTSP response CSeq: invalid digit found in string",
       nullptr},
      {"beyond 32 bits",
       {response_with(CSeqLine::literal("4294967297"))},
       "invalid RTSP response CSeq: number too large to fit in target type",
       nullptr},
  };
  // Each case gets its own connection, because every error case leaves the connection poisoned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (HasFatalFailure()) return;
    receiver_->script("OPTIONS", "*", reply_of(c.responses));
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the single exchange, so the stale warning or the rtsp line
    // can be searched as a substring.
    auto response = options();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A failed exchange must poison the connection. A successful one, even after a discarded stale
    // answer, must leave it usable.
    if (c.error) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().describe(), c.error);
      EXPECT_TRUE(connection_->is_poisoned());
    } else {
      ASSERT_TRUE(response) << response.error().describe();
      EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "new");
      EXPECT_FALSE(connection_->is_poisoned());
    }
    // Only a substring is checked, because lines such as the rtsp line end in an elapsed time that
    // varies.
    if (c.stderr_line) {
      EXPECT_NE(err.find(c.stderr_line), std::string::npos) << err;
    }
  }
}

// Both responses arrive in one reply to the first request, and the extra one stays buffered.
// echo() repeats CSeq 1, which is older than the next request's 2, so it is discarded. shifted(2)
// gives 3, which is ahead of 2 and fails the next exchange.
TEST_F(ExchangeTest, ASecondResponseInTheSameReadWaitsForTheNextExchange) {
  struct Case {
    const char* name;
    CSeqLine second;
    const char* error;  // for the next exchange; nullptr: it succeeds
  };
  const Case cases[] = {
      {"older than the next request: discarded as stale", CSeqLine::echo(), nullptr},
      {"newer than the next request: a future CSeq", CSeqLine::shifted(2),
       "RTSP future CSeq 3 while waiting for 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (HasFatalFailure()) return;
    // Two scripts for the same request. The test relies on the first request being answered by the
    // first script and the second request by the second.
    receiver_->script(
        "OPTIONS", "*",
        reply_of({response_with(CSeqLine::echo(), "first"), response_with(c.second, "extra")}));
    receiver_->script("OPTIONS", "*", reply_of({response_with(CSeqLine::echo(), "second")}));
    auto first = options();
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_EQ(std::string(first->body.begin(), first->body.end()), "first");
    auto next = options();
    if (c.error) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().describe(), c.error);
    } else {
      ASSERT_TRUE(next) << next.error().describe();
      EXPECT_EQ(std::string(next->body.begin(), next->body.end()), "second");
    }
  }
}

TEST_F(ExchangeTest, TheDeadlineCountsFromTheRequestNotFromAStaleResponse) {
  // A stale response after 1 s and the matching one 1 s later: past a 1.5 s timeout counted from
  // the request, though within one counted from the stale response. Half a second on either side
  // leaves room for a reader that a busy machine runs late.
  ScriptedReply reply =
      reply_of({response_with(CSeqLine::shifted(-1)), response_with(CSeqLine::echo())});
  // Timeline: the stale response is written after 1 s, then a pause of 1 s, then the matching one
  // at about 2 s. A 1.5 s timeout counted from the request expires at 1.5 s. Restarting the count
  // at the stale response would allow until 2.5 s.
  reply.delay = 1s;
  // The first piece is exactly the stale response as serialized for CSeq 1. The 1 s pause
  // therefore falls between the two responses.
  reply.write_pieces = {test_receiver::serialize_scripted_response(reply.responses[0], 1).size()};
  reply.piece_pause = 1s;
  receiver_->script("OPTIONS", "*", reply);
  connection_->set_request_timeout(1500ms);
  ::testing::internal::CaptureStderr();
  auto response = options();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_TRUE(support::is_timeout_error(response.error())) << response.error().describe();
  EXPECT_NE(err.find("warning[rtsp_stale]: method=OPTIONS expected_cseq=1 stale_cseq=0"),
            std::string::npos);
}

TEST_F(ExchangeTest, AResponseSplitOverSeveralReadsIsReassembled) {
  ScriptedReply reply = reply_of({response_with(CSeqLine::echo(), "split body")});
  reply.responses[0].status = 404;
  reply.responses[0].reason = "Not Found";
  // The response is written in pieces of 3, 10, 1 and 20 bytes. The head's end and the body must
  // be stitched together across several reads.
  reply.write_pieces = {3, 10, 1, 20};
  receiver_->script("OPTIONS", "*", reply);
  auto response = options();
  ASSERT_TRUE(response) << response.error().describe();
  // A 404 comes back as an ordinary response: the exchange returns it and leaves judging the
  // status to its caller.
  EXPECT_EQ(response->status, 404);  // the status is not judged here
  EXPECT_EQ(response->reason, "Not Found");
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "split body");
}

// The expected header order is the connection's defaults first, then Session, then the headers the
// caller passed.
TEST_F(ExchangeTest, RequestsCarryTheDefaultHeadersThenSessionThenTheCallersOwn) {
  connection_->set_session_id("ABCD; timeout=60");
  const std::vector<std::uint8_t> body = {'v', ':', ' ', '1'};
  auto response =
      engine::rtsp_exchange(*connection_, "SET_PARAMETER", "rtsp://x/1",
                            {{"Content-Type", "text/parameters"}}, body, CancelSource(&stop_));
  ASSERT_TRUE(response) << response.error().describe();
  auto bare = options();
  ASSERT_TRUE(bare);
  const auto requests = receiver_->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> names;
  for (const auto& header : requests[0].headers) names.push_back(header.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"CSeq", "Content-Length", "User-Agent", "X-Apple-Client-Name",
                                      "X-Apple-Device-ID", "DACP-ID", "Client-Instance",
                                      "Active-Remote", "Session", "Content-Type"}));
  EXPECT_EQ(requests[0].header("Session"), "ABCD; timeout=60");
  EXPECT_EQ(requests[0].body, body);
  // The second request has no body, so no Content-Length is sent. Its CSeq is 2 because the first
  // exchange used 1.
  EXPECT_EQ(requests[1].header("Content-Length"), std::nullopt);
  EXPECT_EQ(requests[1].cseq(), 2u);
}

// After the closure the refused request never reaches the socket. next_cseq stays at 2 and the
// receiver has seen only the first request.
TEST_F(ExchangeTest, AClosedConnectionPoisonsAndLaterRequestsFailAtOnce) {
  receiver_->script("OPTIONS", "*", ScriptedReply::close_connection());
  auto response = options();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().describe(),
            "read OPTIONS CSeq 1 response: RTSP TCP connection closed mid-response");
  EXPECT_TRUE(connection_->is_poisoned());
  auto again = options();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().describe(), "RTSP connection is poisoned and cannot be reused");
  EXPECT_EQ(connection_->next_cseq(), 2u);
  EXPECT_EQ(receiver_->requests().size(), 1u);
}

// The 300 ms lower bound shows the timeout is not cut short. The 2 s upper bound leaves room for a
// slow machine while still catching a read that ignores the timeout.
TEST_F(ExchangeTest, AReceiverThatNeverAnswersRunsIntoTheRequestTimeout) {
  receiver_->script("OPTIONS", "*", ScriptedReply::silence());
  connection_->set_request_timeout(300ms);
  const auto started = Clock::now();
  auto response = options();
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_TRUE(support::is_timeout_error(response.error())) << response.error().describe();
  // The first context names the read phase, so the timeout happened while waiting for the answer,
  // not while writing.
  EXPECT_EQ(response.error().contexts().front(), "read OPTIONS CSeq 1 response");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(connection_->is_poisoned());
}

// The stopper waits until the receiver holds the request, so the exchange is already in its read.
// It then waits 30 ms and sets stop_. Returning within 500 ms shows the wait checks for
// cancellation in short slices rather than blocking until the timeout.
TEST_F(ExchangeTest, CancellationWhileWaitingEndsTheExchangeWithinASlice) {
  receiver_->script("OPTIONS", "*", ScriptedReply::silence());
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    receiver_->wait_for_requests(1, 5s);
    std::this_thread::sleep_for(30ms);
    stopped_at = Clock::now();
    stop_.store(true);
  });
  auto response = options();
  const auto returned_at = Clock::now();
  stopper.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().describe(), "read OPTIONS CSeq 1 response: RTSP response cancelled");
  EXPECT_LT(returned_at - stopped_at, 500ms);
  EXPECT_TRUE(connection_->is_poisoned());
  // Clearing stop_ shows that poisoning, not a still-raised cancel flag, refuses the next request.
  stop_.store(false);
  auto again = options();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().describe(), "RTSP connection is poisoned and cannot be reused");
}

// The cap is 1048576 bytes. Content-Length 1048577 is refused from the head alone. A header line
// of 1,100,000 bytes with no end passes the cap before a head is ever complete.
TEST_F(ExchangeTest, AResponseBeyondTheCapFailsTheReadPhase) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"announced body too large", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 1048577\r\n\r\n"},
      {"head that never ends", "RTSP/1.0 200 OK\r\nX: " + std::string(1100000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (HasFatalFailure()) return;
    ScriptedResponse raw;
    raw.raw = c.raw;
    receiver_->script("OPTIONS", "*", ScriptedReply::with(raw));
    auto response = options();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().describe(),
              "read OPTIONS CSeq 1 response: RTSP response exceeds 1048576 bytes");
    EXPECT_TRUE(connection_->is_poisoned());
  }
}

// A body of 1,000,000 bytes plus its short head stays under 1048576, so it is read whole.
TEST_F(ExchangeTest, AResponseJustUnderTheCapIsRead) {
  ScriptedResponse big = response_with(CSeqLine::echo(), std::string(1000000, 'b'));
  receiver_->script("OPTIONS", "*", ScriptedReply::with(big));
  auto response = options();
  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->body.size(), 1000000u);
}

// A head that grows nearly to the cap before it ends: the read that brings its end also brings
// the whole body, and the response is judged by its full size all the same.
TEST_F(ExchangeTest, TheCapCountsHeadAndBodyWhenBothArriveInOneRead) {
  const std::string prefix = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: ";
  const std::string tail = "\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b');
  struct Case {
    const char* name;
    std::size_t total;
    bool read;
  };
  const Case cases[] = {
      {"exactly the cap", engine::kRtspMaxResponseBytes, true},
      {"one byte beyond", engine::kRtspMaxResponseBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (HasFatalFailure()) return;
    ScriptedResponse raw;
    // Sized so that prefix + filler + tail is exactly c.total. With total equal to
    // kRtspMaxResponseBytes the response is 1048576 bytes, and with total one more it is 1048577.
    const std::string filler(c.total - prefix.size() - tail.size(), 'a');
    raw.raw = prefix + filler + tail;
    ScriptedReply reply = ScriptedReply::with(raw);
    // The first write stops just before the tail, so the blank line that ends the head and the
    // 64-byte body arrive together in the second write.
    reply.write_pieces = {prefix.size() + filler.size()};  // the head's end comes with the body
    receiver_->script("OPTIONS", "*", reply);
    auto response = options();
    if (c.read) {
      ASSERT_TRUE(response) << response.error().describe();
      EXPECT_EQ(response->body.size(), 64u);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().describe(),
                "read OPTIONS CSeq 1 response: RTSP response exceeds 1048576 bytes");
      EXPECT_TRUE(connection_->is_poisoned());
    }
  }
}

// After pairing, the OPTIONS request is CSeq 4. The oversized Content-Length is checked on the
// decrypted text just as on a plain connection.
TEST_F(ExchangeTest, TheCapHoldsForEncryptedResponsesToo) {
  pair();
  if (HasFatalFailure()) return;
  ScriptedResponse raw;
  raw.raw = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 1048577\r\n\r\n";
  receiver_->script("OPTIONS", "*", ScriptedReply::with(raw));
  auto response = options();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().describe(),
            "read OPTIONS CSeq 4 response: RTSP response exceeds 1048576 bytes");
  EXPECT_TRUE(connection_->is_poisoned());
}

// The receiver is stopped first so that nothing listens at its address. The connect must then fail
// with ECONNREFUSED, and its first context must carry that address.
TEST_F(ExchangeTest, ARefusedConnectNamesTheAddress) {
  const auto address = receiver_->address();
  receiver_->stop();
  connection_.reset();
  auto connection =
      engine::rtsp_connect_with_deadline(address, "02:00:00:00:00:01", CancelSource(&stop_));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().contexts().front(), "connect RTSP TCP " + address.to_string());
  EXPECT_EQ(connection.error().os_code(), ECONNREFUSED);
}

// The serialized size of `response` for CSeq 4.
std::size_t size_of(const ScriptedResponse& response) {
  return test_receiver::serialize_scripted_response(response, 4).size();
}

TEST_F(ExchangeTest, EncryptedResponsesAreReassembledFromTheirFrames) {
  pair();
  if (HasFatalFailure()) return;
  // A response of exactly 1024 bytes: the largest single frame.
  ScriptedResponse exact = response_with(CSeqLine::echo());
  // Grows the body from 900 bytes until the serialized response is exactly 1024 bytes. The ASSERT
  // catches the case where no length in range reaches 1024.
  for (std::size_t body = 900; body < 1024 && size_of(exact) != 1024; ++body) {
    exact.body.assign(body, 'x');
  }
  ASSERT_EQ(size_of(exact), 1024u);
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::vector<std::size_t> frame_sizes;
    std::size_t frame_block;
    std::uint64_t frames;
  };
  const ScriptedResponse small = response_with(CSeqLine::echo(), "framed");
  // "frames of 7" expects the size rounded up to whole frames; for example, 50 bytes gives (50 +
  // 6) / 7 = 8 frames. The empty first frame plus one frame for the rest makes 2.
  const Case cases[] = {
      {"one frame of 1024 bytes", exact, {}, 1024, 1},
      {"frames of 7 bytes", small, {}, 7, (size_of(small) + 6) / 7},
      // Every byte its own frame: the head's end is found across four reads.
      {"frames of 1 byte", small, {}, 1, size_of(small)},
      {"an empty frame first", small, {0}, 1024, 2},
  };
  // A running total, because the same paired connection serves every case. Its read counter grows
  // by one for each frame opened.
  std::uint64_t read_counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = ScriptedReply::with(c.response);
    reply.frame_sizes = c.frame_sizes;
    reply.frame_block = c.frame_block;
    receiver_->script("OPTIONS", "*", reply);
    auto response = options();
    ASSERT_TRUE(response) << response.error().describe();
    EXPECT_EQ(response->body, c.response.body);
    read_counter += c.frames;
    EXPECT_EQ(connection_->control_cipher()->read_counter, read_counter);
  }
}

// Each case connects and pairs again, because a frame that cannot be opened poisons the
// connection.
TEST_F(ExchangeTest, EncryptedFramesThatCannotBeOpenedPoisonTheConnection) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> length_override;
    bool tamper;
    const char* message;
  };
  // Lengths above 1024 are refused from the length field before any decryption. A tampered frame
  // keeps a valid length and fails authentication.
  const Case cases[] = {
      {"length 1025", 1025, false, "encrypted control block exceeds 1024 bytes: 1025"},
      {"length 65535", 65535, false, "encrypted control block exceeds 1024 bytes: 65535"},
      {"tag altered", std::nullopt, true, "control authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (HasFatalFailure()) return;
    pair();
    if (HasFatalFailure()) return;
    ScriptedReply reply = ScriptedReply::with(response_with(CSeqLine::echo()));
    reply.frame_length_override = c.length_override;
    reply.tamper = c.tamper;
    receiver_->script("OPTIONS", "*", reply);
    auto response = options();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().describe(),
              std::string("read OPTIONS CSeq 4 response: ") + c.message);
    EXPECT_TRUE(connection_->is_poisoned());
  }
}

// The 1500-byte body plus its head is more than one 1024-byte frame, so the request goes out as
// two frames and write_counter ends at 2.
TEST_F(ExchangeTest, ALongEncryptedRequestTravelsInSeveralFrames) {
  pair();
  if (HasFatalFailure()) return;
  const std::vector<std::uint8_t> body(1500, 'p');
  auto response =
      engine::rtsp_exchange(*connection_, "SET_PARAMETER", "rtsp://x/1",
                            {{"Content-Type", "text/parameters"}}, body, CancelSource(&stop_));
  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(connection_->control_cipher()->write_counter, 2u);
  const auto requests = receiver_->requests();
  // The four requests are GET /info, two pairing requests, and the SET_PARAMETER under test.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests.back().encrypted);
  EXPECT_EQ(requests.back().body, body);
}

// The work given to an overlapped exchange runs once, after the receiver has the request and
// before its answer is read (the receiver holds the answer back until the work has run); a
// request that is never written runs nothing.
TEST_F(ExchangeTest, OverlappedWorkRunsBetweenTheWriteAndTheRead) {
  // The receiver's handler holds its answer until the work has run. The work waits until the
  // receiver has the request. If the work ran before the write, request_was_there would be false.
  // If it ran after the read, the exchange would wait for an answer held back until the work ran.
  std::atomic<bool> work_done{false};
  std::atomic<bool> answered_after_work{false};
  receiver_->on("OPTIONS", "*",
                [&](const test_receiver::ReceivedRequest&, test_receiver::ConnectionContext&) {
                  (void)wait_until([&] { return work_done.load(); }, 10s);
                  answered_after_work = work_done.load();
                  return reply_of({response_with(CSeqLine::echo())});
                });
  int runs = 0;
  bool request_was_there = false;
  auto response =
      connection_->exchange_overlapped("OPTIONS", "*", {}, {}, CancelSource(&stop_), [&] {
        ++runs;
        request_was_there = receiver_->wait_for_requests(1, 10s);
        work_done = true;
      });
  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(request_was_there);
  EXPECT_TRUE(answered_after_work);

  (void)connection_->poison(support::Error("broken on purpose"));
  auto refused = connection_->exchange_overlapped("OPTIONS", "*", {}, {}, CancelSource(&stop_),
                                                  [&] { ++runs; });
  EXPECT_FALSE(refused);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kestrune
