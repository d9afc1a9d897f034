/*
 * Builds an SRP client from an identity, a password and a 32-byte private value a, computing A =
 * g^a mod N up front. process_challenge turns the salt and the server's B into the session key K
 * and the client proof M1, and keeps the expected server proof for verify_server_proof. The shared
 * secret is (B - k*g^x)^(a + u*x) mod N, with u the SHA-512 of padded A and padded B.
 * verify_server_proof only accepts a proof after a successful process_challenge, which
 * challenge_processed_ records.
 */
#include "engine/srp/srp_client.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "engine/srp/srp_group.hpp"
#include "support/thread.hpp"
#include "support/wipe.hpp"

namespace kestrune::engine {

namespace {

using support::fail;

// One message for every allocation or arithmetic failure inside the big-number library.
support::Error computation_failed() {
  return support::Error("SRP computation failed in the crypto library");
}

}  // namespace

SrpClient::~SrpClient() {
  support::wipe(password_);
  support::wipe(expected_server_proof_);
}

// Each copy of a result runs this destructor, so every copy of K is wiped, not just the first.
SrpChallengeResult::~SrpChallengeResult() { support::wipe(session_key); }

support::Result<SrpClient> srp_client_new(std::span<const std::uint8_t> identity,
                                          std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, kSrpPrivateValueSize> private_value{};
  // RAND_bytes reports success with exactly 1; any other result goes to support::end_thread rather
  // than to an error result.
  if (RAND_bytes(private_value.data(), static_cast<int>(private_value.size())) != 1) {
    support::end_thread("operating system random source failed while making the SRP private key");
  }
  auto client = SrpClient::from_private_value(identity, password, private_value);
  // The stack copy of a is wiped after from_private_value has read it, whether or not that call
  // succeeded.
  support::wipe(private_value);
  return client;
}

support::Result<SrpClient> SrpClient::from_private_value(
    std::span<const std::uint8_t> identity, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t, kSrpPrivateValueSize> private_value) {
  SrpClient client;
  // The bytes are read as a big-endian number.
  client.private_value_ = big_number_from_bytes(private_value);
  client.public_value_ = big_number_new();
  BigNumContext context = big_number_context_new();
  if (!client.private_value_ || !client.public_value_ || !context) {
    return fail(computation_failed());
  }
  // With a = 0, A would be g^0 = 1 whatever the password, so a zero private value is refused
  // before any exponentiation.
  if (BN_is_zero(client.private_value_.get())) return fail("SRP private key must be positive");
  if (auto made = srp_mod_exp(client.public_value_.get(), srp_generator(),
                              client.private_value_.get(), context.get());
      !made) {
    return fail(made.error());
  }
  // Identity and password are copied only after A exists, so a client that failed to build never
  // held the password.
  client.identity_.assign(identity.begin(), identity.end());
  client.password_.assign(password.begin(), password.end());
  return client;
}

support::Result<SrpChallengeResult> SrpClient::process_challenge(
    std::span<const std::uint8_t> salt, std::span<const std::uint8_t> server_public) {
  // Whatever an earlier call left, a failure of this one leaves nothing to verify against.
  challenge_processed_ = false;
  if (salt.size() != kSrpSaltSize) {
    return fail("pairing salt must be 16 bytes, got " + std::to_string(salt.size()));
  }
  // B may be shorter than kSrpPaddedSize bytes; only a longer one is refused.
  if (server_public.size() > kSrpPaddedSize) {
    return fail("server SRP public key exceeds " + std::to_string(kSrpPaddedSize) + " bytes");
  }
  const BIGNUM* prime = srp_prime();
  const BIGNUM* generator = srp_generator();
  BigNumContext context = big_number_context_new();
  BigNum server_value = big_number_from_bytes(server_public);
  // x and k come from identity, password and salt before the allocation checks, so an error here
  // is reported first.
  auto derived = srp_compute_x_k(identity_, password_, salt);
  if (!derived) return fail(std::move(derived).error());
  if (!context || !server_value) return fail(computation_failed());

  BigNum reduced = big_number_new();
  // Only this check uses B reduced mod N; the arithmetic below uses B as received.
  if (!reduced || BN_nnmod(reduced.get(), server_value.get(), prime, context.get()) != 1) {
    return fail(computation_failed());
  }
  if (BN_is_zero(reduced.get())) return fail("invalid SRP server public key B mod N == 0");

  auto padded_a = srp_pad(public_value_.get());
  auto padded_b = srp_pad(server_value.get());
  if (!padded_a) return fail(std::move(padded_a).error());
  if (!padded_b) return fail(std::move(padded_b).error());
  // u is SHA-512(pad(A) || pad(B)) read as a number.
  BigNum scrambler = big_number_from_bytes(sha512_parts({*padded_a, *padded_b}));
  if (!scrambler) return fail(computation_failed());
  if (BN_is_zero(scrambler.get())) return fail("invalid SRP scrambling parameter u == 0");

  // base = ((B + N) - (k * (g^x mod N) mod N)) mod N
  BigNum verifier = big_number_new();
  BigNum k_times_v = big_number_new();
  BigNum base = big_number_new();
  // exponent = (a + u * x) mod (N - 1)
  BigNum u_times_x = big_number_new();
  BigNum sum = big_number_new();
  BigNum order = big_number_new();
  BigNum exponent = big_number_new();
  BigNum shared = big_number_new();
  // Every temporary is checked once here, so the arithmetic below needs no per-step null tests.
  if (!verifier || !k_times_v || !base || !u_times_x || !sum || !order || !exponent || !shared) {
    return fail(computation_failed());
  }
  // v = g^x mod N is recomputed from the password on each call rather than stored.
  if (auto made = srp_mod_exp(verifier.get(), generator, derived->x.get(), context.get()); !made) {
    return fail(made.error());
  }
  // The chain stops at the first call that does not return 1. Adding N before subtracting k*v mod
  // N keeps the difference positive, because that product is below N. Reducing the exponent mod N
  // - 1 leaves the power unchanged for prime N: with N = 7, an exponent of 8 becomes 2, and base^8
  // = base^2 mod 7.
  const bool computed =
      BN_mod_mul(k_times_v.get(), derived->k.get(), verifier.get(), prime, context.get()) == 1 &&
      BN_add(base.get(), server_value.get(), prime) == 1 &&
      BN_sub(base.get(), base.get(), k_times_v.get()) == 1 &&
      BN_nnmod(base.get(), base.get(), prime, context.get()) == 1 &&
      BN_mul(u_times_x.get(), scrambler.get(), derived->x.get(), context.get()) == 1 &&
      BN_add(sum.get(), private_value_.get(), u_times_x.get()) == 1 &&
      BN_sub(order.get(), prime, BN_value_one()) == 1 &&
      BN_nnmod(exponent.get(), sum.get(), order.get(), context.get()) == 1;
  if (!computed) return fail(computation_failed());
  if (auto made = srp_mod_exp(shared.get(), base.get(), exponent.get(), context.get()); !made) {
    return fail(made.error());
  }

  // S is padded to the group width before hashing, so K takes its leading zero bytes into account.
  auto padded_shared = srp_pad(shared.get());
  if (!padded_shared) return fail(computation_failed());
  SrpChallengeResult result;
  result.session_key = sha512_parts({*padded_shared});
  // The padded secret is wiped as soon as K has been hashed from it.
  support::wipe(*padded_shared);
  result.client_proof = srp_client_proof(identity_, salt, *padded_a, *padded_b, result.session_key);
  // The server proof is computed now from A, M1 and K, so verifying it later needs only this
  // digest.
  expected_server_proof_ = srp_server_proof(*padded_a, result.client_proof, result.session_key);
  challenge_processed_ = true;
  return result;
}

// The length is checked first, so std::equal never reads past the 64-byte expected proof.
support::Status SrpClient::verify_server_proof(std::span<const std::uint8_t> proof) const {
  if (!challenge_processed_) return fail("SRP challenge has not been processed");
  if (proof.size() != kSha512Size ||
      !std::equal(proof.begin(), proof.end(), expected_server_proof_.begin())) {
    return fail("SRP server proof mismatch");
  }
  return {};
}

}  // namespace kestrune::engine
