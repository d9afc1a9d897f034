/*
 * Finds the host's default output device, reads its default configuration and starts a loopback
 * stream on it. The stream's data callback turns each buffer into CaptureChunks sent to a bounded
 * queue. The callback state (queue sender, stats, channel count and rate) is moved into a closure
 * chosen by the configured sample format. The stats are shared by that state, the error callback
 * and the returned handle, which also receives the queue's reading end. The stop flag is checked
 * again before each step that can wait on the sound server.
 */
#include "engine/capture/loopback_capture.hpp"

#include <utility>

#include "engine/capture/capture_callback.hpp"

namespace kestrune::engine {

namespace {

constexpr const char* kStopped = "loopback capture start stopped";

// The data callback for `Sample`, owning its callback state; it goes when the stream drops it.
template <class Sample, void (*Callback)(CaptureCallbackState&, std::span<const Sample>)>
platform::InputDataCallback data_callback(CaptureCallbackState state) {
  // The callback function is a template argument, and the closure is mutable because that function
  // changes the captured state on every buffer.
  return platform::SampleCallback<Sample>(
      [state = std::move(state)](std::span<const Sample> samples) mutable {
        Callback(state, samples);
      });
}

}  // namespace

support::Result<CaptureHandle> start_loopback_capture(platform::AudioHost& host,
                                                      const support::StopFlag& stop) {
  if (support::stop_requested(stop)) return support::fail(kStopped);
  auto found = host.default_output_device(stop);
  if (!found) {
    return support::fail_with_context(std::move(found),
                                      "find the sound server's default output device");
  }
  // A successful lookup may still yield null, meaning there is no default output device.
  if (*found == nullptr) return support::fail("the sound server has no default output device");
  platform::AudioOutputDevice& device = **found;

  auto name = device.name();
  // A name that cannot be read does not fail the start.
  std::string device_name = name ? std::move(*name) : std::string("<unknown>");

  auto config = device.default_output_config();
  if (!config) return support::fail_with_context(std::move(config), "read default output config");
  // Refused here because the data callback returns early on every buffer when the channel count is
  // zero.
  if (config->channels == 0) return support::fail("default output reports zero channels");

  auto [sender, receiver] = support::channel<CaptureChunk>(kCaptureQueueChunks);
  auto stats = std::make_shared<CaptureStats>();
  // The stats pointer is copied into the state; this copy stays for the error callback and the
  // handle.
  CaptureCallbackState state(std::move(sender), stats, config->channels, config->sample_rate);

  platform::InputDataCallback data;
  switch (config->sample_format) {
    case platform::SampleFormat::i16:
      data = data_callback<std::int16_t, capture_i16_callback>(std::move(state));
      break;
    case platform::SampleFormat::u16:
      data = data_callback<std::uint16_t, capture_u16_callback>(std::move(state));
      break;
    case platform::SampleFormat::f32:
      data = data_callback<float, capture_f32_callback>(std::move(state));
      break;
    // Fails before any stream exists; the unused state, with its queue sender, is destroyed on
    // return.
    default:
      return support::fail("unsupported output sample format " +
                           std::string(platform::sample_format_name(config->sample_format)));
  }
  // Captures the shared pointer by value, keeping the stats alive as long as the stream holds this
  // callback.
  auto on_error = [stats](const support::Error& error) { capture_error_callback(*stats, error); };

  if (support::stop_requested(stop)) return support::fail(kStopped);
  const platform::StreamConfig stream_config{config->channels, config->sample_rate};
  auto stream =
      device.build_loopback_stream(stream_config, std::move(data), std::move(on_error), stop);
  // A build failure is returned as it is, with no added context.
  if (!stream) return support::fail(std::move(stream).error());
  if (support::stop_requested(stop)) return support::fail(kStopped);
  // When play fails, the built stream is dropped on return, and its callbacks go with it.
  if (auto started = (*stream)->play(stop); !started) {
    return support::fail_with_context(std::move(started), "start loopback capture stream");
  }

  // The handle's format name comes from the same config the data callback was chosen by.
  return CaptureHandle{std::move(*stream),
                       std::move(stats),
                       std::move(receiver),
                       std::move(device_name),
                       std::string(platform::sample_format_name(config->sample_format)),
                       config->sample_rate,
                       config->channels};
}

}  // namespace kestrune::engine
