// How long a stop takes: a fresh kestrune process per run streams a WAV file to the loopback test
// receiver (in this process) and, once it has played steadily for a while, is sent stopSession;
// the figure is the time from writing that line to reading the session's "terminal" event.
//
// The baseline, measured in the same run: the audio that was already on its way when the stop
// came. The packets queued for "rt-sender" (and the one it holds) still go out, at the packet
// pace, before the teardown may begin, so the receiver's count of audio packets that arrived after
// the stop, less one, times the packet interval is time the stop cannot save. The stop's own cost
// is the figure beyond it: the stream loop seeing the stop, the workers ending, FLUSH, the timing
// responder, TEARDOWN and the events on their way to the host.
//
// Usage: stop_latency_bench [runs]   (5 by default)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/orchestration/pacing_schedule.hpp"
#include "host_session.hpp"
#include "median.hpp"
#include "test-receiver/test_receiver.hpp"
#include "tests/support/kestrune_process.hpp"
#include "tests/support/temp_wav_file.hpp"

namespace {

using namespace kestrune;
using bench::median;
using Clock = std::chrono::steady_clock;
using test_receiver::UdpEndpoint;

constexpr auto kSteadyStreaming = std::chrono::milliseconds(1500);

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct StopFigures {
  double stop_ms = 0;       // stopSession written -> "terminal" read
  double drain_ms = 0;      // (audio packets that arrived after the stop - 1) x packet interval
  std::uint64_t after = 0;  // audio packets that arrived after the stop
};

// One fresh process: nothing when the run went wrong.
std::optional<StopFigures> stop_once(test_receiver::TestReceiver& receiver,
                                     const std::string& wav_path) {
  testing::KestruneProcess process;
  if (!bench::read_until(process, "\"event\":\"ready\"")) return std::nullopt;
  if (!process.write_line(bench::file_session_start_line(receiver.port(), wav_path))) {
    return std::nullopt;
  }
  if (!bench::read_until(process, "\"state\":\"playing\"")) return std::nullopt;
  std::this_thread::sleep_for(kSteadyStreaming);

  const std::uint64_t sent_before = receiver.endpoints().datagram_count(UdpEndpoint::data);
  const auto written = Clock::now();
  if (!process.write_line(
          R"({"version":1,"type":"command","requestId":"x","command":"stopSession","payload":{}})")) {
    return std::nullopt;
  }
  const bool ended = bench::read_until(process, "\"event\":\"terminal\"").has_value();
  const auto terminal = Clock::now();
  process.close_stdin();
  (void)process.wait_exit();
  if (!ended || !receiver.endpoints().wait_until_read_up(std::chrono::seconds(5))) {
    return std::nullopt;
  }

  StopFigures figures;
  figures.stop_ms = milliseconds(terminal - written);
  figures.after = receiver.endpoints().datagram_count(UdpEndpoint::data) - sent_before;
  const auto queued = static_cast<std::int64_t>(figures.after > 0 ? figures.after - 1 : 0);
  figures.drain_ms = milliseconds(engine::kPacketInterval * queued);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::clamp(std::strtol(argv[1], nullptr, 10), 1L, 200L) : 5;
  auto receiver = test_receiver::TestReceiver::start();
  if (!receiver) {
    std::fprintf(stderr, "the test receiver did not start\n");
    return 1;
  }
  // Ten seconds of silence: the stop always comes while the file still plays.
  const std::vector<std::int16_t> silence(2 * 44'100 * 10, 0);
  testing::TempWavFile wav(silence);

  std::vector<double> stops, drains, beyond, packets;
  for (long run = 0; run < runs; ++run) {
    const auto figures = stop_once(**receiver, wav.path());
    if (!figures) continue;
    stops.push_back(figures->stop_ms);
    drains.push_back(figures->drain_ms);
    beyond.push_back(figures->stop_ms - figures->drain_ms);
    packets.push_back(static_cast<double>(figures->after));
  }
  const auto [fastest, slowest] = std::minmax_element(stops.begin(), stops.end());
  std::printf(
      "stop of a file session (stopSession -> terminal, fresh process, loopback receiver)\n");
  std::printf("  %zu of %ld runs  median %7.2f ms  fastest %7.2f ms  slowest %7.2f ms\n",
              stops.size(), runs, median(stops), stops.empty() ? 0.0 : *fastest,
              stops.empty() ? 0.0 : *slowest);
  std::printf("baseline, same runs: the queued audio going out at the packet pace\n");
  std::printf("  median %7.2f ms   (%.1f packets arrived after the stop)\n", median(drains),
              median(packets));
  std::printf("  stop beyond the queued audio  median %7.2f ms\n", median(beyond));
  return stops.size() == static_cast<std::size_t>(runs) ? 0 : 1;
}
