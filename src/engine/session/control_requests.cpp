/*
 * Sends the session's FLUSH and volume SET_PARAMETER requests on the shared RTSP connection and
 * sorts out how each one ended. Every request goes through exchange_locked, which waits for the
 * connection's lock and runs a single exchange on the session URL. The two initial requests then
 * pass through judge_initial_request, which tells a cancelled exchange from a failed one.
 * send_volume_update hands back the exchange error unchanged. volume_parameter_body turns a 0..1
 * volume into the dB text that both volume paths send.
 */
#include "engine/session/control_requests.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/stderr_log.hpp"
#include "support/thread.hpp"

namespace kestrune::engine {

namespace {

// Level written for a volume of 0 or less, where log10 would give minus infinity.
constexpr double kSilentDb = -144.0;
constexpr std::string_view kVolumeLabel = "SET_PARAMETER volume";

// One exchange on the session URL under the connection's lock, waited for. Its stderr line goes
// out after the lock is let go.
support::Result<RtspResponse> exchange_locked(support::Mutex<RtspConnection>& shared_connection,
                                              const std::string& session_url,
                                              std::string_view method,
                                              const std::vector<RtspHeader>& headers,
                                              std::span<const std::uint8_t> body,
                                              CancelSource cancel) {
  // Locals are destroyed in reverse order, so this object outlives the guard and the deferred
  // stderr line is written only after the lock is released.
  const platform::DeferredStderr deferred;  // ends after the guard below
  auto connection = shared_connection.lock();
  // A poisoned guard ends the thread instead of exchanging on a connection left in an unknown
  // state.
  if (connection.poisoned()) support::end_thread("RTSP lock poisoned");
  return rtsp_exchange(*connection, method, session_url, headers, body, cancel);
}

support::Result<RtspResponse> exchange_volume(support::Mutex<RtspConnection>& connection,
                                              const std::string& session_url, float volume,
                                              CancelSource cancel) {
  // Kept in a named local because the span below points into it; the bytes must stay valid for the
  // whole exchange.
  const std::string body = volume_parameter_body(volume);
  return exchange_locked(
      connection, session_url, "SET_PARAMETER", {{"Content-Type", "text/parameters"}},
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), cancel);
}

// A failed exchange is the stop's when the stop is requested by the time the failure is seen; an
// answer is judged by its status alone.
[[nodiscard]] InitialRequestStatus judge_initial_request(support::Result<RtspResponse>&& response,
                                                         std::string_view label,
                                                         const std::atomic<bool>& stop_requested) {
  if (!response) {
    // The flag is read only after the failure is seen, so a stop that lands during the exchange
    // marks it cancelled even if the failure had another cause.
    const auto kind = stop_requested.load(std::memory_order_acquire)
                          ? InitialRequestFailureKind::cancelled
                          : InitialRequestFailureKind::failed;
    return std::unexpected(InitialRequestFailure{kind, std::move(response).error()});
  }
  // Any status that ensure_rtsp_ok rejects is failed, never cancelled, whatever the stop flag
  // says.
  if (auto ok = ensure_rtsp_ok(*response, label); !ok) {
    return std::unexpected(
        InitialRequestFailure{InitialRequestFailureKind::failed, std::move(ok).error()});
  }
  return {};
}

}  // namespace

std::string volume_parameter_body(float volume) {
  // std::clamp passes NaN through unchanged, which is why the next lines test for it. Example: 0.5
  // gives 20 * log10(0.5) = -6.0206, written as "volume: -6.02".
  const double clamped = std::clamp(static_cast<double>(volume), 0.0, 1.0);
  // For 0 this is minus infinity; the next line replaces it.
  double level = 20.0 * std::log10(clamped);
  if (clamped <= 0.0 || std::isnan(clamped)) level = kSilentDb;
  if (clamped >= 1.0) level = 0.0;
  // The longest possible text, "volume: -144.00\r\n", is 17 characters plus the terminator, well
  // inside 32.
  char text[32];
  std::snprintf(text, sizeof text, "volume: %.2f\r\n", level);
  return text;
}

InitialRequestStatus send_initial_flush(RtspSession& session,
                                        const std::atomic<bool>& stop_requested) {
  // FLUSH carries no body; the same stop flag both cancels the exchange and decides how its
  // failure is judged.
  return judge_initial_request(
      exchange_locked(*session.connection, session.url, "FLUSH", {{"RTP-Info", "seq=0;rtptime=0"}},
                      {}, CancelSource(&stop_requested)),
      "FLUSH", stop_requested);
}

InitialRequestStatus send_initial_volume(RtspSession& session, float volume,
                                         const std::atomic<bool>& stop_requested) {
  return judge_initial_request(
      exchange_volume(*session.connection, session.url, volume, CancelSource(&stop_requested)),
      kVolumeLabel, stop_requested);
}

support::Status send_volume_update(support::Mutex<RtspConnection>& connection,
                                   const std::string& session_url, float volume,
                                   CancelSource cancel) {
  // Errors are returned as they are, with no cancelled/failed split, unlike the initial requests.
  auto response = exchange_volume(connection, session_url, volume, cancel);
  if (!response) return support::fail(std::move(response).error());
  return ensure_rtsp_ok(*response, kVolumeLabel);
}

}  // namespace kestrune::engine
