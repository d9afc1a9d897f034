// The file stream loop over samples in memory and over files: packets of 352 frames padded with
// silence at the end, the duration's frame limit, and what ends the loop before a packet.

#include "engine/orchestration/file_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "engine/core/session_events.hpp"
#include "engine/core/session_handle.hpp"
#include "engine/core/session_mailbox.hpp"
#include "tests/support/audio_packets.hpp"
#include "tests/support/temp_wav_file.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/unit/engine/orchestration/stream_rig.hpp"

namespace kestrune::engine::testing {
namespace {

using kestrune::testing::test_signal;
using kestrune::testing::wait_until;
using std::chrono::nanoseconds;

// None means no limit. Otherwise the limit is the duration times 44100 frames per second, rounded
// toward zero, and negative durations give 0. For example, 22675 ns is 0.99996 frames, so 0;
// 15963719 ns is 704.00001 frames, two 352-frame packets; and one hour is 3600 × 44100 =
// 158,760,000.
TEST(WavFrameLimit, IsTheDurationInFramesTowardZero) {
  struct Case {
    std::optional<nanoseconds> duration;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {10ms, 441},
      {1s, 44'100},
      {nanoseconds(22'675), 0},        // 0.99996 frames
      {nanoseconds(22'676), 1},        // 1.00001 frames
      {nanoseconds(15'963'719), 704},  // two packets' worth, just above
      {std::chrono::hours(1), 158'760'000},
      {nanoseconds(-5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration ? std::to_string(c.duration->count()) : "none");
    EXPECT_EQ(wav_frame_limit(c.duration), c.frames);
  }
}

struct PacketCase {
  const char* name;
  std::size_t frames;                       // in the file
  std::optional<nanoseconds> max_duration;  // none: unlimited
  std::vector<std::size_t> audio_frames;    // frames of audio in each packet sent
  TransitionReason reason;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class FileStreamPackets : public ::testing::TestWithParam<PacketCase> {};

// Each packet carries 352 stereo frames, which is 704 samples. Its sequence number counts from 0,
// its timestamp advances by 352, and only the first packet has the 0xE0 marker byte. The audio
// starts where the previous packet's audio ended, and zeros fill the rest.
TEST_P(FileStreamPackets, CutsTheFileIntoPaddedPackets) {
  const PacketCase& c = GetParam();
  StreamRig rig;
  const std::vector<std::int16_t> file = test_signal(c.frames);
  StreamContext context = rig.context();
  const StreamOutcome outcome = stream_wav_samples(file, c.max_duration, context);
  ASSERT_TRUE(outcome) << static_cast<int>(outcome.error().code);
  EXPECT_EQ(*outcome, c.reason);
  rig.close_channel();

  const auto packets = rig.opened_packets();
  ASSERT_EQ(packets.size(), c.audio_frames.size());
  std::size_t frame = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(packets[i].sequence_number, i);
    EXPECT_EQ(packets[i].timestamp, 352 * i);
    EXPECT_EQ(packets[i].marker_byte, i == 0 ? 0xE0 : 0x60);
    ASSERT_EQ(packets[i].samples.size(), 704U);
    const std::size_t audio = c.audio_frames[i];
    const std::vector<std::int16_t> expected_audio = test_signal(audio, frame);
    EXPECT_TRUE(
        std::equal(expected_audio.begin(), expected_audio.end(), packets[i].samples.begin()));
    EXPECT_TRUE(std::all_of(packets[i].samples.begin() + static_cast<std::ptrdiff_t>(2 * audio),
                            packets[i].samples.end(), [](std::int16_t s) { return s == 0; }));
    frame += audio;
  }
  // Every prepared packet was sent, and streaming a file never counts underrun silence.
  EXPECT_EQ(rig.stats->packetsPrepared.load(), packets.size());
  EXPECT_EQ(rig.stats->underrunSilencePackets.load(), 0U);
}

// 705 frames give 352, 352 and 1. A 10 ms limit of 441 frames gives 352 and 89. When the limit of
// 704 frames ends together with a 704-frame file, the result is duration_elapsed, not
// end_of_stream. A limit below one frame sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Ends, FileStreamPackets,
    ::testing::Values(
        PacketCase{"ExactPackets", 704, std::nullopt, {352, 352}, TransitionReason::end_of_stream},
        PacketCase{
            "OneFrameOver", 705, std::nullopt, {352, 352, 1}, TransitionReason::end_of_stream},
        PacketCase{"OneFrameFile", 1, std::nullopt, {1}, TransitionReason::end_of_stream},
        PacketCase{
            "TenMillisecondsCutAt441", 2000, 10ms, {352, 89}, TransitionReason::duration_elapsed},
        PacketCase{"DurationOfExactlyTwoPackets",
                   2000,
                   nanoseconds(15'963'719),
                   {352, 352},
                   TransitionReason::duration_elapsed},
        PacketCase{
            "DurationOutlastingTheFile", 705, 1s, {352, 352, 1}, TransitionReason::end_of_stream},
        PacketCase{"DurationEndingWithTheFile",
                   704,
                   nanoseconds(15'963'719),
                   {352, 352},
                   TransitionReason::duration_elapsed},
        PacketCase{
            "DurationBelowOneFrame", 704, nanoseconds(10), {}, TransitionReason::duration_elapsed}),
    [](const auto& p) { return std::string(p.param.name); });

// A way to put the rig into one end state before the loop starts, and the outcome the loop should
// return.
struct EndCase {
  const char* name;
  void (*prepare)(StreamRig&);
  StreamOutcome outcome;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class FileStreamEnds : public ::testing::TestWithParam<EndCase> {};

// What is looked at before the first packet, in its order: the failure slot, the feedback flag,
// the stop request.
TEST_P(FileStreamEnds, BeforeAnyPacket) {
  const EndCase& c = GetParam();
  StreamRig rig;
  c.prepare(rig);
  const std::vector<std::int16_t> file = test_signal(2000);
  StreamContext context = rig.context();
  EXPECT_EQ(stream_wav_samples(file, std::nullopt, context), c.outcome);
  rig.close_channel();
  EXPECT_EQ(rig.packet_count(), 0U);
}

const SessionError kControlFailure{SessionErrorKind::stream_failed, SessionStage::control, true};

// With all three set, the stored worker failure wins; with the feedback flag and a stop, the
// feedback error wins over the stop.
INSTANTIATE_TEST_SUITE_P(
    Checks, FileStreamEnds,
    ::testing::Values(EndCase{"StopRequested",
                              [](StreamRig& r) { request_session_stop(*r.shared, false); },
                              TransitionReason::stop_requested},
                      EndCase{"FeedbackFailed",
                              [](StreamRig& r) { r.feedback_failed->store(true); },
                              std::unexpected(SessionError::of(SessionErrorKind::control_poisoned,
                                                               SessionStage::feedback))},
                      EndCase{"ControlFailedBeforeTheFeedbackFlag",
                              [](StreamRig& r) {
                                r.feedback_failed->store(true);
                                request_session_stop(*r.shared, false);
                                store_worker_failure(*r.failure, kControlFailure);
                              },
                              std::unexpected(kControlFailure)},
                      EndCase{"FeedbackBeforeTheStop",
                              [](StreamRig& r) {
                                r.feedback_failed->store(true);
                                request_session_stop(*r.shared, false);
                              },
                              std::unexpected(SessionError::of(SessionErrorKind::control_poisoned,
                                                               SessionStage::feedback))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FileStream, AStopDuringStreamingEndsWithinAPacketOrSo) {
  // A pace of 8 ms is close to one packet's length, since 352 frames at 44100 Hz last about 7.98
  // ms; the 1000 packets would take about 8 s.
  StreamRig rig(std::chrono::microseconds(8'000));                 // about the sender's pace
  const std::vector<std::int16_t> file = test_signal(352 * 1000);  // 8 s
  std::thread stopper([&] {
    ASSERT_TRUE(rig.wait_for_packets(20));
    request_session_stop(*rig.shared, false);
  });
  StreamContext context = rig.context();
  const StreamOutcome outcome = stream_wav_samples(file, std::nullopt, context);
  stopper.join();
  EXPECT_EQ(outcome, TransitionReason::stop_requested);
  rig.close_channel();
  // The stop is seen at the next packet; the channel's 8 and the one in hand may still go.
  EXPECT_LE(rig.packet_count(), 20U + 10U);
  const auto packets = rig.opened_packets();
  // The sequence numbers have no gaps, so no packet was skipped or reordered by the stop.
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].sequence_number, i);
}

// What ends the loop reaches it while it waits for room in a full channel, with the sender
// stalled: the wake ends the wait, where the channel alone would keep it waiting until the
// sender takes its next packets.
TEST_P(FileStreamEnds, WhileTheLoopWaitsForRoom) {
  const EndCase& c = GetParam();
  StreamRig rig;
  // With the sender stalled the channel fills, and the loop then blocks waiting for room.
  rig.stall();
  const std::vector<std::int16_t> file = test_signal(352 * 1000);
  std::atomic<pid_t> loop_thread{0};
  std::atomic<bool> returned{false};
  StreamOutcome outcome;
  std::thread loop([&] {
    // The loop's thread id is what lets the rig see when that thread is blocked.
    loop_thread = ::gettid();
    StreamContext context = rig.context();
    outcome = stream_wav_samples(file, std::nullopt, context);
    returned = true;
  });
  const bool waiting = rig.wait_until_loop_waits(loop_thread);
  c.prepare(rig);
  // The worker that failed wakes the loop itself; the session's stop does through the wake.
  if (!rig.shared->stop_requested.load()) rig.wake.source().request_stop();
  // Returning before the sender resumes shows that the wake ended the wait, not freed room in the
  // channel.
  const bool ended_while_stalled = wait_until([&] { return returned.load(); }, 10s);
  // The count is taken before resuming, so it does not include packets the sender takes afterward.
  const std::size_t taken = rig.packet_count();
  rig.resume();
  loop.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(ended_while_stalled);
  EXPECT_EQ(outcome, c.outcome);
  // No packet sealed that the channel could not take (the stand-in may have taken one as it
  // stalled).
  EXPECT_LE(rig.stats->packetsPrepared.load(), kPacketChannelCapacity + taken);
}

TEST(FileStream, AppliesEachVolumeChangeOnceAndOnlyWarnsWhenItFails) {
  StreamRig rig(std::chrono::microseconds(2'000));
  const std::vector<std::int16_t> file = test_signal(352 * 200);
  // Every volume request fails, so both changes should go into the warning and neither should end
  // the loop.
  rig.volume_result = support::fail("SET_PARAMETER volume returned RTSP 500 Internal Server Error");
  std::thread changer([&] {
    ASSERT_TRUE(rig.wait_for_packets(10));
    // The volume is stored before the generation is bumped, so a loop that reads the new
    // generation already finds the new value.
    rig.shared->volume.store(0.25F);
    rig.shared->volume_generation.fetch_add(1);
    ASSERT_TRUE(rig.wait_for_packets(40));
    rig.shared->volume.store(0.75F);
    rig.shared->volume_generation.fetch_add(1);
  });
  StreamContext context = rig.context();
  EXPECT_EQ(stream_wav_samples(file, std::nullopt, context), TransitionReason::end_of_stream);
  changer.join();
  EXPECT_EQ(rig.volumes_sent(), (std::vector<float>{0.25F, 0.75F}));
  EXPECT_EQ(rig.applied_generation, 3U);
  // Both failures went to one coalesced warning.
  auto source = SessionEventSource(rig.shared);
  bool warned = false;
  // Up to ten events are polled; the warning must report both failures as one event with two
  // occurrences.
  for (int i = 0; i < 10 && !warned; ++i) {
    const SessionEvent event = poll_session_event(source);
    if (const auto* warning = std::get_if<SessionWarningEvent>(&event)) {
      EXPECT_EQ(warning->code, WarningCode::optional_request_rejected);
      EXPECT_EQ(warning->stage, SessionStage::set_volume);
      EXPECT_TRUE(warning->retryable);
      EXPECT_EQ(warning->occurrences, 2U);
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST(FileStream, ASenderThatWentAwayEndsTheLoop) {
  StreamRig rig;
  // The sender takes one more packet and then refuses, which the loop reports as a stream failure
  // at the stream worker stage.
  rig.refuse_after_next();
  const std::vector<std::int16_t> file = test_signal(352 * 100);
  StreamContext context = rig.context();
  EXPECT_EQ(stream_wav_samples(file, std::nullopt, context),
            std::unexpected(
                SessionError::of(SessionErrorKind::stream_failed, SessionStage::stream_worker)));
}

// A mono file and a 48 kHz file are both rejected as configuration errors at the capture stage,
// before any packet; a path that does not exist is also a configuration error.
TEST(FileStream, AFileItCannotPlayIsAConfigErrorBeforeAnyPacket) {
  const std::vector<std::int16_t> mono = test_signal(500);
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{"mono", 1, 44100}, Case{"48 kHz", 2, 48000}}) {
    SCOPED_TRACE(c.name);
    kestrune::testing::TempWavFile file(mono, c.channels, c.rate);
    StreamRig rig;
    StreamContext context = rig.context();
    EXPECT_EQ(stream_wav_file(file.path(), std::nullopt, context),
              std::unexpected(
                  SessionError{SessionErrorKind::config_error, SessionStage::capture, false}));
    rig.close_channel();
    EXPECT_EQ(rig.packet_count(), 0U);
  }
  StreamRig rig;
  StreamContext context = rig.context();
  EXPECT_EQ(stream_wav_file("/nonexistent/kestrune.wav", std::nullopt, context).error().code,
            SessionErrorKind::config_error);
}

// 1000 frames give 352, 352 and 296 frames of audio, so three full packets. Cutting the result
// back to 2000 samples drops the silent padding, and what is left must equal the file.
TEST(FileStream, PlaysAFileFromDisk) {
  const std::vector<std::int16_t> samples = test_signal(1000);
  kestrune::testing::TempWavFile file(samples);
  StreamRig rig;
  StreamContext context = rig.context();
  EXPECT_EQ(stream_wav_file(file.path(), std::nullopt, context), TransitionReason::end_of_stream);
  rig.close_channel();
  std::vector<std::int16_t> received = rig.received_samples();
  ASSERT_EQ(received.size(), 3U * 704U);
  received.resize(samples.size());
  EXPECT_EQ(received, samples);
}

}  // namespace
}  // namespace kestrune::engine::testing
