// Cryptographically secure random bytes from OpenSSL's DRBG. Failure to get them is an error,
// never a silent fallback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

void random_bytes(MutableByteView out);
Bytes random_bytes(std::size_t count);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(MutableByteView(out));
  return out;
}

std::uint64_t random_u64();

}  // namespace mtproto::crypto
