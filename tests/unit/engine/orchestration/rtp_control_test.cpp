/*
 * Tests the RTP control thread that answers retransmit requests out of the shared packet history,
 * with a loopback peer playing the receiver: it sends requests to the session's control socket and
 * reads the replies. The fixture seals 20 packets starting at sequence 65,530 so the history spans
 * the 16-bit wrap. It also keeps each packet's first transmission in sent, so expected replies can
 * be built byte for byte. The thread reports through shared stats counters, the session's warning
 * mailbox, a worker failure slot and the stream_wake stop source. The tests read these only after
 * the thread has handled their datagrams, which fence() ensures.
 */
#include "engine/orchestration/rtp_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "engine/orchestration/session_workers.hpp"
#include "engine/rtp/seal_audio_packet.hpp"
#include "support/stoppable_worker.hpp"
#include "support/thread_testing.hpp"
#include "tests/support/audio_packets.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/thread_wakeups.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::wait_until;
using testing::LoopbackPeer;

constexpr std::uint16_t kFirstSequenceNumber = 65'530;

// A big-endian first sequence number and count follow a fixed four-byte header in this short
// request form; the 16-byte form in the first test carries them at offsets 8 to 11 instead.
std::vector<std::uint8_t> request8(std::uint16_t first, std::uint16_t count) {
  return {0x80,
          0xD5,
          0x00,
          0x01,
          static_cast<std::uint8_t>(first >> 8),
          static_cast<std::uint8_t>(first),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count)};
}

class RtpControlTest : public ::testing::Test {
 protected:
  RtpControlTest() {
    state.sequence_number = kFirstSequenceNumber;
    seal(20);  // 65,530 to 65,535, then 0 to 13
  }

  // Only a started thread is stopped, with a one-second deadline, so a test that fails partway
  // still does not leave the thread running past the fixture.
  ~RtpControlTest() override {
    if (control.has_thread()) control.stop_and_join(std::chrono::steady_clock::now() + 1s);
  }

  void seal(int packets) {
    const std::vector<std::int16_t> samples(kSamplesPerPacket, 0x0101);
    for (int i = 0; i < packets; ++i) {
      // The number is read before sealing because seal_audio_packet advances
      // state.sequence_number.
      const std::uint16_t sequence_number = state.sequence_number;
      auto packet = seal_audio_packet(state, timestamp, samples);
      ASSERT_TRUE(packet);
      sent[sequence_number] = *packet;
      timestamp += kFramesPerPacket;
    }
  }

  void start() {
    // The thread gets a duplicate of the socket so the fixture keeps its own handle, which it uses
    // for the local port and for forcing a receive failure.
    auto started = start_rtp_control(session_control_socket.duplicate().value(), receiver.endpoint,
                                     stats, history, shared, failure, stream_wake);
    ASSERT_TRUE(started);
    control = std::move(*started);
  }

  void send_to_control_port(const std::vector<std::uint8_t>& datagram) {
    receiver.send(datagram, testing::loopback(session_control_socket.local_port().value()));
  }

  std::vector<std::uint8_t> expected_reply(std::uint16_t sequence_number) {
    // sent.at throws std::out_of_range for a sequence number that was never sealed.
    return kestrune::testing::retransmit_reply(sequence_number, sent.at(sequence_number));
  }

  // A request for the newest packet, answered once everything sent before it has been handled.
  void fence() {
    // With state.sequence_number at 14 after the fixture's 20 packets, newest is 13; the cast
    // keeps the value in range when sequence_number is 0 and newest wraps to 65,535.
    const auto newest = static_cast<std::uint16_t>(state.sequence_number - 1);
    send_to_control_port(request8(newest, 1));
    EXPECT_EQ(receiver.receive(), expected_reply(newest));
  }

  std::uint64_t fulfilled() const { return stats->retransmitFulfilled.load(); }

  std::shared_ptr<PacketHistory> history = new_packet_history();
  RtpSenderState state{history, AeadKey{7}};
  std::uint32_t timestamp = 0;
  std::map<std::uint16_t, std::vector<std::uint8_t>> sent;

  platform::UdpSocket session_control_socket = platform::UdpSocket::bind_any_ipv4().value();
  LoopbackPeer receiver;
  std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
  std::shared_ptr<SessionShared> shared = make_session_shared(SessionId{}, 0.5f);
  std::shared_ptr<WorkerFailureSlot> failure = new_worker_failure_slot();
  std::stop_source stream_wake;
  support::StoppableWorker<void> control;
};

TEST_F(RtpControlTest, AnswersBothRequestFormsWithTheFirstTransmissionByteForByte) {
  start();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    std::vector<std::uint16_t> replied;
  };
  const Case cases[] = {
      {"8 bytes", request8(10, 2), {10, 11}},
      {"16 bytes across the wrap",
       {0x80, 0xD5, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x02, 1, 2, 3, 4},
       {65535, 0}},
      {"the very first packet, marker and all",
       request8(kFirstSequenceNumber, 1),
       {kFirstSequenceNumber}},
  };
  std::uint64_t requested = 0;
  std::uint64_t replies = 0;
  for (const Case& c : cases) {
    send_to_control_port(c.request);
    for (const std::uint16_t s : c.replied) {
      const auto reply = receiver.receive();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(*reply, expected_reply(s)) << c.name;
      // Replies go to the receiver's control port from the session's control socket.
      EXPECT_EQ(receiver.last_source->port(), session_control_socket.local_port().value());
    }
    requested += c.replied.size();
    replies += c.replied.size();
    // The thread updates the fulfilled counter, so it is polled rather than read once after the
    // replies arrive.
    EXPECT_TRUE(wait_until([&] { return fulfilled() == replies; }, 5s)) << c.name;
    EXPECT_EQ(stats->retransmitRequested.load(), requested) << c.name;
  }
  // Checks offset 5 of the retransmit reply built from the very first packet, the marker case that
  // the third request asks for.
  EXPECT_EQ(expected_reply(kFirstSequenceNumber)[5], 0xE0);
}

TEST_F(RtpControlTest, MalformedLengthsWarnAndOtherDatagramsAreIgnored) {
  start();
  std::vector<std::uint8_t> sync_like(20, 0);
  sync_like[1] = 0xD4;
  // Of these five, only the 5- and 10-byte requests should count, as one warning with two
  // occurrences below; the rest are dropped without a warning or a request count.
  send_to_control_port({0x80, 0xD5, 0, 0, 0});                  // 5 bytes
  send_to_control_port({0x80, 0xD5, 0, 0, 0, 10, 0, 1, 0, 0});  // 10 bytes
  send_to_control_port({0x80, 0xD5, 0});                        // 3 bytes
  send_to_control_port(sync_like);                              // payload type 84
  send_to_control_port({0x80, 0x56, 0, 0, 0, 10, 0, 1});        // payload type 86
  fence();

  // The one request counted is the fence's.
  EXPECT_EQ(stats->retransmitRequested.load(), 1u);
  auto book = shared->mailbox->warnings.lock();
  ASSERT_EQ(book->pending_count, 1u);
  EXPECT_EQ(book->pending[0].key,
            (WarningKey{WarningCode::retransmit_malformed, SessionStage::control}));
  EXPECT_EQ(book->pending[0].occurrences, 2u);
  EXPECT_FALSE(book->pending[0].retryable);
}

TEST_F(RtpControlTest, DisplacedPacketsAreSkippedButStillCountAsRequested) {
  seal(512);
  start();
  send_to_control_port(request8(0, 3));  // all three displaced by 512 newer packets
  fence();
  // Three for the displaced packets plus one for the fence, while only the fence is answered.
  EXPECT_EQ(stats->retransmitRequested.load(), 4u);
  EXPECT_TRUE(wait_until([&] { return fulfilled() == 1; }, 5s));
}

// Idle, it blocks until a datagram or its stop comes: no wake-ups to look at its flag (a read
// timeout of 250 ms would show four here), and the stop alone ends it.
TEST_F(RtpControlTest, NeverWakesWhileIdleAndItsStopEndsItAtOnce) {
  // The thread id is taken from the thread that start() spawns, so its sleeps and wake-ups can be
  // sampled.
  const auto tid = kestrune::testing::thread_started_by([&] { start(); });
  ASSERT_TRUE(tid);
  // One request answered: the thread is back in its wait.
  fence();
  ASSERT_TRUE(wait_until([&] { return fulfilled() == 1; }, 5s));
  ASSERT_TRUE(wait_until([&] { return kestrune::testing::thread_asleep(*tid); }, 10s));
  const auto wakeups = kestrune::testing::wakeups_over(*tid, 1s);
  ASSERT_TRUE(wakeups);
  EXPECT_LE(*wakeups, 1U);  // one for a stray signal at most

  control.request_stop();
  const auto finished = [&] { return control.finished(); };
  // Within the second the runner gives it before counting it late.
  const bool in_time = wait_until(finished, kWorkerStopLimit);
  // A wait that the stop does not end would keep the join below waiting too: end it.
  if (!in_time && !wait_until(finished, 10s)) fence();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(control.stop_and_join(std::chrono::steady_clock::now() + 10s));
  // A stop is a clean ending: no failure is stored and the stream loop is not woken.
  EXPECT_TRUE(read_worker_failure(*failure).is_success());
  EXPECT_FALSE(stream_wake.stop_requested());
}

TEST_F(RtpControlTest, AFatalReceiveErrorIsStoredOnceAndEndsTheThread) {
  struct Case {
    const char* name;
    SessionError already_stored;
    SessionError expected;
  };
  const SessionError control_failure =
      SessionError::of(SessionErrorKind::stream_failed, SessionStage::control);
  const SessionError earlier =
      SessionError::of(SessionErrorKind::network_error, SessionStage::pairing);
  const Case cases[] = {
      {"empty slot", SessionError::success(), control_failure},
      {"slot already written", earlier, earlier},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh socket, failure slot and stop source, since the previous case's
    // thread ended and left its stop source requested and its slot written.
    session_control_socket = platform::UdpSocket::bind_any_ipv4().value();
    failure = new_worker_failure_slot();
    stream_wake = std::stop_source();
    // Prefilling the slot checks that the thread's own failure does not overwrite an earlier one.
    if (c.already_stored.is_error()) store_worker_failure(*failure, c.already_stored);
    start();
    testing::make_next_receive_fail(session_control_socket);
    ASSERT_TRUE(wait_until([&] { return control.finished(); }, 5s)) << c.name;
    EXPECT_TRUE(control.join()) << c.name;
    EXPECT_EQ(read_worker_failure(*failure), c.expected) << c.name;
    EXPECT_EQ(read_worker_failure(*failure).retryable, c.expected.retryable) << c.name;
    // The stream loop is woken to see it, whichever failure the slot keeps.
    EXPECT_TRUE(stream_wake.stop_requested()) << c.name;
  }
}

TEST_F(RtpControlTest, StartFailures) {
  platform::UdpSocket closed = platform::UdpSocket::bind_any_ipv4().value();
  closed.close();
  // A closed socket makes start_rtp_control fail before any thread exists, as a retryable network
  // error.
  auto no_timeout = start_rtp_control(std::move(closed), receiver.endpoint, stats, history, shared,
                                      failure, stream_wake);
  ASSERT_FALSE(no_timeout);
  EXPECT_EQ(no_timeout.error(),
            SessionError::of(SessionErrorKind::network_error, SessionStage::control));
  EXPECT_TRUE(no_timeout.error().retryable);

  // Injects a spawn failure for the thread named rt-control, then clears it with an empty name
  // right after, so later spawns in the process succeed.
  support::inject_spawn_failure_for_testing("rt-control");
  auto no_thread = start_rtp_control(session_control_socket.duplicate().value(), receiver.endpoint,
                                     stats, history, shared, failure, stream_wake);
  support::inject_spawn_failure_for_testing("");
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(no_thread.error(),
            (SessionError{SessionErrorKind::internal_error, SessionStage::control, false}));
  // The shared handles went with the failed start.
  EXPECT_EQ(history.use_count(), 2);  // the fixture and the sender state
}

}  // namespace
}  // namespace kestrune::engine
