/*
 * Runs the client side of transient pair-setup. pair_setup_transient drives the sequence: it
 * builds the M1 and M3 TLV8 bodies, posts each with post_pair_setup, checks the M2 and M4 answers
 * and returns the SRP session key. post_pair_setup classes each failed exchange as cancelled or
 * pairing. The check functions enforce the error item, State, item sizes and the server proof, in
 * that order. The SRP client is made inside the first exchange's waiting callback, so its result
 * is held in an optional and checked only after M2 arrives.
 */
#include "engine/session/pair_setup.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "engine/srp/srp_group.hpp"
#include "support/wipe.hpp"

namespace kestrune::engine {

namespace {

using support::fail;

// A view over the same bytes, valid only while `text` is.
std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<PairSetupFailure> pairing_failure(support::Error error) {
  return std::unexpected(PairSetupFailure{PairSetupFailureKind::pairing, std::move(error)});
}

std::unexpected<PairSetupFailure> cancelled() {
  return std::unexpected(
      PairSetupFailure{PairSetupFailureKind::cancelled, support::Error("pair-setup cancelled")});
}

// One POST /pair-setup; its TLV8 answer when the status is 200. `while_waiting` runs once the
// request is written.
[[nodiscard]] std::expected<std::vector<Tlv8Item>, PairSetupFailure> post_pair_setup(
    RtspConnection& connection, std::span<const std::uint8_t> body, std::string_view label,
    CancelSource stop, const std::function<void()>& while_waiting = {}) {
  auto response = connection.exchange_overlapped(
      "POST", "/pair-setup", {{"Content-Type", "application/octet-stream"}, {"X-Apple-HKP", "4"}},
      body, stop, while_waiting);
  if (!response) {
    // A failed exchange while the stop is set counts as cancelled, but keeps the exchange's own
    // error.
    if (stop.is_cancelled()) {
      return std::unexpected(
          PairSetupFailure{PairSetupFailureKind::cancelled, std::move(response).error()});
    }
    return pairing_failure(std::move(response).error());
  }
  // Only a status that passes ensure_rtsp_ok has its body decoded as TLV8.
  if (auto ok = ensure_rtsp_ok(*response, label); !ok) return pairing_failure(ok.error());
  auto items = tlv8_decode(response->body);
  if (!items) return pairing_failure(items.error().to_error());
  return std::move(*items);
}

support::Status require_state(const std::vector<Tlv8Item>& items, std::uint8_t state,
                              std::string_view message) {
  // State must be exactly one byte equal to `state`; a missing item gives require_tlv_item's
  // error, a wrong one gives `message`.
  auto value = require_tlv_item(items, tlv_type::kState, "State");
  if (!value) return fail(std::move(value).error());
  if (value->size() != 1 || (*value)[0] != state) return fail(std::string(message));
  return {};
}

}  // namespace

// Every copy carries this destructor, so each copy of K is wiped on its own.
SrpSessionKey::~SrpSessionKey() { support::wipe(bytes); }

std::vector<std::uint8_t> pair_setup_m1_body() {
  // M1: Method 0, State 1 and the flags word.
  return tlv8_encode({
      {tlv_type::kMethod, {0x00}},
      {tlv_type::kState, {0x01}},
      {tlv_type::kFlags, {0x10, 0x00, 0x00, 0x00}},  // transient pairing
  });
}

std::vector<std::uint8_t> pair_setup_m3_body(std::span<const std::uint8_t> padded_public,
                                             std::span<const std::uint8_t> client_proof) {
  // M3 items in the order PublicKey, Proof, State.
  return tlv8_encode({
      {tlv_type::kPublicKey, {padded_public.begin(), padded_public.end()}},
      {tlv_type::kProof, {client_proof.begin(), client_proof.end()}},
      {tlv_type::kState, {0x03}},
  });
}

support::Result<PairSetupM2> check_pair_setup_m2(const std::vector<Tlv8Item>& items) {
  // An error item from the receiver is reported before any State or size mismatch.
  if (auto error_item = check_pairing_error_item(items); !error_item) {
    return fail(error_item.error());
  }
  if (auto state = require_state(items, 0x02, "pairing M2 has wrong state"); !state) {
    return fail(state.error());
  }
  auto salt = require_tlv_item(items, tlv_type::kSalt, "Salt");
  if (!salt) return fail(std::move(salt).error());
  if (salt->size() != kSrpSaltSize) return fail("pairing M2 Salt must be 16 bytes");
  auto server_public = require_tlv_item(items, tlv_type::kPublicKey, "PublicKey");
  if (!server_public) return fail(std::move(server_public).error());
  // Only an upper bound: a shorter B is accepted here.
  if (server_public->size() > kSrpPaddedSize) {
    return fail("pairing M2 public key exceeds 384 bytes");
  }
  return PairSetupM2{{salt->begin(), salt->end()}, {server_public->begin(), server_public->end()}};
}

support::Status check_pair_setup_m4(const std::vector<Tlv8Item>& items, const SrpClient& client) {
  if (auto error_item = check_pairing_error_item(items); !error_item) {
    return fail(error_item.error());
  }
  if (auto state = require_state(items, 0x04, "pairing M4 has wrong state"); !state) {
    return fail(state.error());
  }
  auto proof = require_tlv_item(items, tlv_type::kProof, "Proof");
  if (!proof) return fail(std::move(proof).error());
  if (proof->size() != kSha512Size) return fail("pairing M4 Proof must be 64 bytes");
  // Reached only once State and the Proof length check out; the proof itself is then compared by
  // srp_verify_server_proof.
  return srp_verify_server_proof(client, *proof);
}

std::expected<SrpSessionKey, PairSetupFailure> pair_setup_transient(RtspConnection& connection,
                                                                    CancelSource stop) {
  // The client's private value and A = g^a need nothing from the receiver: they are made while
  // the receiver works on M1, so only the steps that need its salt and B follow M2.
  std::optional<support::Result<SrpClient>> client;
  // Runs during the M1 exchange once the request is written; the lambda captures `client` by
  // reference, so the result is stored there.
  auto m2_items = post_pair_setup(connection, pair_setup_m1_body(), "pair-setup M1", stop, [&] {
    client.emplace(srp_client_new(ascii(kPairSetupIdentity), ascii(kTransientPairingPin)));
  });
  if (!m2_items) return std::unexpected(std::move(m2_items).error());
  // The stop is checked between messages even when M2 was received.
  if (stop.is_cancelled()) return cancelled();
  auto m2 = check_pair_setup_m2(*m2_items);
  if (!m2) return pairing_failure(std::move(m2).error());

  // Covers an exchange that succeeded without ever running the callback.
  if (!client) return pairing_failure(support::Error("SRP client was not made"));
  // An error from srp_client_new surfaces only now, after M2 has been received and checked.
  if (!*client) return pairing_failure(std::move(*client).error());
  auto challenge = srp_process_challenge(**client, m2->salt, m2->server_public);
  if (!challenge) return pairing_failure(std::move(challenge).error());
  // A is padded before going into M3.
  auto padded_public = srp_pad((*client)->public_value());
  if (!padded_public) return pairing_failure(std::move(padded_public).error());

  auto m4_items =
      post_pair_setup(connection, pair_setup_m3_body(*padded_public, challenge->client_proof),
                      "pair-setup M3", stop);
  if (!m4_items) return std::unexpected(std::move(m4_items).error());
  // M4 is checked before the stop, so a bad proof is a pairing failure even when a stop was
  // requested meanwhile.
  if (auto m4 = check_pair_setup_m4(*m4_items, **client); !m4) return pairing_failure(m4.error());
  if (stop.is_cancelled()) return cancelled();

  SrpSessionKey key;
  // K is copied into the key holder that wipes itself.
  std::copy(challenge->session_key.begin(), challenge->session_key.end(), key.bytes.begin());
  return key;
}

}  // namespace kestrune::engine
