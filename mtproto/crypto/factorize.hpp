// The proof of work of authorization key creation: splitting the server's pq, a product of two
// distinct primes below 2^64, into p < q (Pollard's rho with Brent's cycle finding).
#pragma once

#include <cstdint>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

struct PqFactors {
  std::uint64_t p = 0;
  std::uint64_t q = 0;  // p < q
};

// CryptoError unless pq is the product of two distinct primes.
PqFactors factorize_pq(std::uint64_t pq);
// pq as the big-endian string of resPQ (at most 8 bytes).
PqFactors factorize_pq(ByteView pq_big_endian);

// A number as the big-endian string without leading zeros that TL `bytes` p and q carry.
Bytes big_endian_bytes(std::uint64_t value);

bool is_prime_u64(std::uint64_t n) noexcept;

}  // namespace mtproto::crypto
