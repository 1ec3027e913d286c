// Diffie-Hellman for authorization key creation, with the checks the security guidelines
// demand: dh_prime is a safe 2048-bit prime, g (2..7) generates the subgroup of order
// (p-1)/2, and g_a, g_b lie in [2^{2048-64}, dh_prime - 2^{2048-64}]. Both sides use it: the
// client makes b and g_b, the test data centre makes a and g_a.
#pragma once

#include <cstdint>

#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

// Telegram's current dh_prime (big-endian, 256 bytes), known to be a safe prime.
ByteView telegram_dh_prime() noexcept;

// CryptoError unless dh_prime is a safe 2048-bit prime and g one of 2..7 meeting its
// quadratic-residue condition. Telegram's known prime is accepted by comparison; any other is
// tested (p and (p-1)/2 prime) once and remembered for the life of the process.
void check_dh_params(std::int32_t g, ByteView dh_prime);

// CryptoError unless 1 < value < dh_prime - 1 and
// 2^{2048-64} <= value <= dh_prime - 2^{2048-64}.
void check_dh_public_value(ByteView value, ByteView dh_prime);

struct DhKeyPair {
  Bytes secret;        // a or b: 256 random bytes, big-endian
  Bytes public_value;  // g^secret mod dh_prime, 256 bytes big-endian
};

// A fresh secret with a public value that passes check_dh_public_value. Call check_dh_params
// on server-sent parameters first.
DhKeyPair generate_dh_key_pair(std::int32_t g, ByteView dh_prime);
// The key pair for a given secret (tests with published numbers).
DhKeyPair dh_key_pair_from_secret(std::int32_t g, ByteView dh_prime, ByteView secret);

// auth_key = peer_public^own_secret mod dh_prime as exactly 256 bytes, left-padded with zeros.
// The peer's value is checked with check_dh_public_value first.
AuthKey compute_auth_key(ByteView peer_public, ByteView own_secret, ByteView dh_prime);

}  // namespace mtproto::crypto
