// Sessions through the real binary whose receiver is slow to answer a volume change: it answers
// 2 s late, or never. The audio must go on at its pace while the request waits, and a stop must
// be answered at once, with the session ended as the stop asked. Both stream loops: a file, and
// loopback capture from the private sound server (which the child finds through the environment
// the capture tests set up).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test-receiver/test_receiver.hpp"
#include "tests/integration/capture/pulse_server.hpp"
#include "tests/integration/shell/process_harness.hpp"
#include "tests/support/audio_packets.hpp"
#include "tests/support/temp_wav_file.hpp"
#include "tests/support/wait_until.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test_receiver::LateAnswer;
using test_receiver::RecordedDatagram;
using test_receiver::UdpEndpoint;

// A packet goes out every 7.98 ms. The bound adds what a machine with every core busy (or a
// sanitizer build) may hold up the sender and the receiver's reading thread for, and stays far
// below the 2 s and more that a volume request waiting on the stream loop took out of the audio.
constexpr auto kLongestSilence = 300ms;
constexpr auto kStopAnswered = 1s;
constexpr auto kStopAfterTheVolume = 50ms;
// Long enough for the late answer to have come well before the stop.
constexpr auto kWaitingLong = 2500ms;

enum class Source { file, live };

struct SlowVolumeCase {
  const char* name;
  Source source;
  LateAnswer answer;
  // How long after the request reached the receiver the stop is sent (and at the earliest 50 ms
  // after the setVolume).
  std::chrono::milliseconds hold;
  std::string flush_and_teardown;  // both outcomes of the teardown
  std::string socket_cleanup;
};

void PrintTo(const SlowVolumeCase& c, std::ostream* out) { *out << c.name; }

const LateAnswer kLate{2000ms, false};
const LateAnswer kNever{0ms, true};

// A stop that cancels the waiting request leaves the connection in the middle of an exchange:
// the teardown's FLUSH and TEARDOWN cannot be sent on it.
const std::vector<SlowVolumeCase> kCases = {
    {"FileAnswered2sLate", Source::file, kLate, kWaitingLong, "succeeded", "completed"},
    {"FileNeverAnswered", Source::file, kNever, kWaitingLong, "skippedControlPoisoned", "forced"},
    {"FileStopped50msAfter", Source::file, kNever, 0ms, "skippedControlPoisoned", "forced"},
    {"LiveAnswered2sLate", Source::live, kLate, kWaitingLong, "succeeded", "completed"},
    {"LiveNeverAnswered", Source::live, kNever, kWaitingLong, "skippedControlPoisoned", "forced"},
    {"LiveStopped50msAfter", Source::live, kNever, 0ms, "skippedControlPoisoned", "forced"},
};

std::string live_session_payload(std::uint16_t port) {
  return R"({"device":{"stableId":"dev_1","displayName":"Kitchen","addresses":["127.0.0.1"],)"
         R"("port":)" +
         std::to_string(port) +
         R"(},"audioSource":{"kind":"windowsDefaultOutput"},"initialVolume":0.5})";
}

// The longest stretch of [from, to] in which no audio packet arrived.
Clock::duration longest_silence(const std::vector<RecordedDatagram>& data, Clock::time_point from,
                                Clock::time_point to) {
  Clock::time_point previous = from;
  Clock::duration longest{0};
  for (const RecordedDatagram& datagram : data) {
    if (datagram.arrived < from) continue;
    if (datagram.arrived > to) break;
    longest = std::max(longest, datagram.arrived - previous);
    previous = datagram.arrived;
  }
  return std::max(longest, to - previous);
}

std::string body_text(const test_receiver::ReceivedRequest& request) {
  return std::string(request.body.begin(), request.body.end());
}

class SlowVolume : public ::testing::TestWithParam<SlowVolumeCase> {};

TEST_P(SlowVolume, TheAudioGoesOnAndAStopIsAnsweredAtOnce) {
  const SlowVolumeCase& c = GetParam();
  if (c.source == Source::live) REQUIRE_PULSE_SERVER();
  test_receiver::ReceiverOptions options;
  options.session.volume_updates = c.answer;
  auto receiver = test_receiver::TestReceiver::start(options);
  ASSERT_TRUE(receiver);
  const test_receiver::SessionEndpoints& endpoints = (*receiver)->endpoints();
  TempWavFile file(test_signal(30 * 44'100));  // longer than the test
  const std::string start = c.source == Source::file
                                ? file_session_payload((*receiver)->port(), file.path())
                                : live_session_payload((*receiver)->port());

  auto process = start_ready();
  ASSERT_TRUE(process->write_line(command_line("s", "startSession", start)));
  EXPECT_EQ(process->read_line(), accepted_line("s"));
  (void)read_through(*process, [](const json& l) {
    return l.value("event", "") == "sessionState" && l["payload"]["state"] == "playing";
  });
  ASSERT_TRUE(endpoints.wait_for_datagrams(UdpEndpoint::data, 40, 20s));

  const auto volume_set = Clock::now();
  ASSERT_TRUE(process->write_line(command_line("v", "setVolume", R"({"volume":0.3})")));
  const auto answered =
      read_through(*process, [](const json& l) { return l.value("requestId", "") == "v"; });
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back()["result"], (json{{"volume", 0.30000001192092896}}));
  ASSERT_TRUE(
      wait_until([&] { return (*receiver)->requests_with("SET_PARAMETER").size() == 2; }, 20s));
  std::this_thread::sleep_until(std::max(volume_set + kStopAfterTheVolume, Clock::now() + c.hold));

  const auto stop_sent = Clock::now();
  ASSERT_TRUE(process->write_line(command_line("stop", "stopSession")));
  const auto lines =
      read_through(*process, [](const json& l) { return l.value("requestId", "") == "stop"; });
  const auto stop_answered_in = Clock::now() - stop_sent;

  // The audio went on while the request waited.
  ASSERT_TRUE(endpoints.wait_until_read_up(10s));
  const auto silence =
      longest_silence(endpoints.datagrams(UdpEndpoint::data), volume_set, stop_sent);
  EXPECT_LT(silence, kLongestSilence)
      << std::chrono::duration_cast<std::chrono::milliseconds>(silence).count() << " ms";

  // The stop was answered at once, and the session ended as it asked.
  EXPECT_LT(stop_answered_in, kStopAnswered)
      << std::chrono::duration_cast<std::chrono::milliseconds>(stop_answered_in).count() << " ms";
  ASSERT_FALSE(lines.empty());
  const json& response = lines.back();
  EXPECT_EQ(response["ok"], true) << response.dump();
  EXPECT_EQ(response["result"].value("stopped", false), true) << response.dump();
  const auto terminal = std::find_if(
      lines.begin(), lines.end(), [](const json& l) { return l.value("event", "") == "terminal"; });
  ASSERT_NE(terminal, lines.end());
  const json& payload = (*terminal)["payload"];
  EXPECT_EQ(payload["outcome"], "completed") << payload.dump();
  EXPECT_EQ(payload["reason"], "stop_requested") << payload.dump();
  EXPECT_EQ(payload["shutdownEvidence"], (json{{"flushOutcome", c.flush_and_teardown},
                                               {"teardownOutcome", c.flush_and_teardown},
                                               {"workerCleanup", "completed"},
                                               {"socketCleanup", c.socket_cleanup}}));
  // A request the stop gave up is not the receiver's refusal.
  for (const json& line : lines) EXPECT_NE(line.value("event", ""), "warning") << line.dump();

  // The change was sent once, with the volume the host set.
  const auto volumes = (*receiver)->requests_with("SET_PARAMETER");
  ASSERT_EQ(volumes.size(), 2U);
  EXPECT_EQ(body_text(volumes[1]), "volume: -10.46\r\n");

  process->close_stdin();
  EXPECT_EQ(process->wait_exit(), 0);
  // Its control exchanges, with their times, say what held up what.
  if (HasFailure()) ADD_FAILURE() << "kestrune's standard error:\n" << process->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Receivers, SlowVolume, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestrune::testing
