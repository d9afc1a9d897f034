/*
 * Decodes a session request's binary plist body to tell the two SETUP phases apart and to find the
 * port the sender announced, and builds each built-in answer from SessionAnswers and the
 * endpoints' ports. Every plist answer goes through plist_answer, which adds the content type and
 * encodes the body; the SET_PARAMETER answer only adjusts a plain 200 by the configured delay or
 * by dropping its response.
 */
#include "test-receiver/session_routes.hpp"

#include <string_view>

#include "engine/plist/plist_codec.hpp"

namespace kestrune::test_receiver {

namespace {

constexpr std::string_view kFeedbackSuffix = "/feedback";

// Gives a null value both when the body does not decode and when its root is not a dictionary, so
// callers test one condition.
engine::PlistValue decode_body(const ReceivedRequest& request) {
  auto value = engine::decode_binary_plist(request.body);
  if (!value || plist_get_node_type(value->get()) != PLIST_DICT) return nullptr;
  return std::move(*value);
}

// Only the first entry of streams is looked at; a missing, empty or non-array streams, or a first
// entry that is not a dictionary, gives null.
plist_t first_stream(plist_t root) {
  const plist_t streams = plist_dict_get_item(root, "streams");
  if (streams == nullptr || plist_get_node_type(streams) != PLIST_ARRAY ||
      plist_array_get_size(streams) == 0) {
    return nullptr;
  }
  const plist_t stream = plist_array_get_item(streams, 0);
  return plist_get_node_type(stream) == PLIST_DICT ? stream : nullptr;
}

// Accepts the null that first_stream returns, so a missing stream and a missing or unreadable key
// both end as nothing.
std::optional<std::uint16_t> port_field(plist_t dictionary, const char* key) {
  if (dictionary == nullptr) return std::nullopt;
  auto port = engine::plist_u16_field(dictionary, key);
  if (!port) return std::nullopt;
  return *port;
}

// The content type is appended after the caller's headers; if encoding fails the answer is a bare
// 500 instead.
ScriptedReply plist_answer(plist_t value, std::vector<engine::RtspHeader> headers = {}) {
  ScriptedResponse response;
  response.headers = std::move(headers);
  response.headers.push_back({"Content-Type", "application/x-apple-binary-plist"});
  auto body = engine::encode_binary_plist(value);
  if (!body) return ScriptedReply::status(500, "Internal Server Error");
  response.body = std::move(*body);
  return ScriptedReply::with(std::move(response));
}

// eventPort is always present, the override from SessionAnswers when set and otherwise the events
// listener's port; timingPort and the Session header each depend on the answers.
ScriptedReply answer_phase1(const SessionAnswers& answers, const SessionEndpoints& endpoints) {
  engine::PlistValue root(plist_new_dict());
  plist_dict_set_item(root.get(), "eventPort",
                      plist_new_uint(answers.event_port.value_or(endpoints.event_port())));
  if (answers.announce_timing_port) {
    plist_dict_set_item(root.get(), "timingPort",
                        plist_new_uint(endpoints.port(UdpEndpoint::timing)));
  }
  std::vector<engine::RtspHeader> headers;
  if (answers.session_header) headers.push_back({"Session", *answers.session_header});
  return plist_answer(root.get(), std::move(headers));
}

// Exactly one stream is announced, carrying the receiver's data and control ports and, when
// configured, a streamID.
ScriptedReply answer_phase2(const SessionAnswers& answers, const SessionEndpoints& endpoints) {
  engine::PlistValue root(plist_new_dict());
  plist_t stream = plist_new_dict();
  plist_dict_set_item(stream, "type", plist_new_uint(96));
  plist_dict_set_item(stream, "dataPort", plist_new_uint(endpoints.port(UdpEndpoint::data)));
  plist_dict_set_item(stream, "controlPort", plist_new_uint(endpoints.port(UdpEndpoint::control)));
  if (answers.stream_id)
    plist_dict_set_item(stream, "streamID", plist_new_uint(*answers.stream_id));
  plist_t streams = plist_new_array();
  plist_array_append_item(streams, stream);
  plist_dict_set_item(root.get(), "streams", streams);
  return plist_answer(root.get());
}

}  // namespace

SetupPhase setup_phase_of(const ReceivedRequest& request) {
  if (request.method != "SETUP") return SetupPhase::unknown;
  const engine::PlistValue root = decode_body(request);
  if (!root) return SetupPhase::unknown;
  // streams is tested before timingPort, so a body holding both keys counts as phase two.
  if (plist_dict_get_item(root.get(), "streams") != nullptr) return SetupPhase::two;
  if (plist_dict_get_item(root.get(), "timingPort") != nullptr) return SetupPhase::one;
  return SetupPhase::unknown;
}

std::optional<std::uint16_t> announced_sender_port(const ReceivedRequest& setup) {
  const engine::PlistValue root = decode_body(setup);
  if (!root) return std::nullopt;
  // The phase decides which key is read; a body of neither phase gives nothing, the same as a
  // missing port.
  switch (setup_phase_of(setup)) {
    case SetupPhase::one:
      return port_field(root.get(), "timingPort");
    case SetupPhase::two:
      return port_field(first_stream(root.get()), "controlPort");
    case SetupPhase::unknown:
      break;
  }
  return std::nullopt;
}

ScriptedReply answer_setup(const ReceivedRequest& request, const SessionAnswers& answers,
                           const SessionEndpoints& endpoints) {
  switch (setup_phase_of(request)) {
    case SetupPhase::one:
      return answer_phase1(answers, endpoints);
    case SetupPhase::two:
      return answer_phase2(answers, endpoints);
    case SetupPhase::unknown:
      break;
  }
  return ScriptedReply::status(400, "Bad Request");
}

ScriptedReply answer_session_ok(const ReceivedRequest&) { return ScriptedReply::status(200, "OK"); }

ScriptedReply answer_volume_update(const SessionAnswers& answers) {
  ScriptedReply reply = ScriptedReply::status(200, "OK");
  // Without volume_updates the plain 200 goes out at once; never empties the reply's responses so
  // nothing is sent, and otherwise the 200 waits for the delay.
  if (!answers.volume_updates) return reply;
  if (answers.volume_updates->never) {
    reply.responses.clear();
  } else {
    reply.delay = answers.volume_updates->delay;
  }
  return reply;
}

bool is_session_request(const ReceivedRequest& request) {
  const std::string_view method = request.method;
  if (method == "SETUP" || method == "RECORD" || method == "SET_PARAMETER" || method == "FLUSH" ||
      method == "TEARDOWN") {
    return true;
  }
  // Feedback is matched by the URI's ending, so any session URL followed by /feedback counts as a
  // session request.
  return method == "POST" && request.uri.ends_with(kFeedbackSuffix);
}

}  // namespace kestrune::test_receiver
