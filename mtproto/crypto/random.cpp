#include "mtproto/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "mtproto/crypto/error.hpp"

namespace mtproto::crypto {

void random_bytes(MutableByteView out) {
  // RAND_bytes takes an int count; larger requests are served in pieces.
  while (!out.empty()) {
    std::size_t piece = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      throw_openssl_error("secure random generation");
    }
    out = out.subspan(piece);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  random_bytes(MutableByteView(out));
  return out;
}

std::uint64_t random_u64() {
  auto bytes = random_array<8>();
  return load_le64(bytes.data());
}

}  // namespace mtproto::crypto
