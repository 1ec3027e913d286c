#include "mtproto/crypto/factorize.hpp"

#include <numeric>
#include <string>

#include "mtproto/crypto/error.hpp"

namespace mtproto::crypto {
namespace {

__extension__ using u128 = unsigned __int128;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) noexcept {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % m);
}

std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exponent, std::uint64_t m) noexcept {
  std::uint64_t result = 1 % m;
  base %= m;
  while (exponent != 0) {
    if (exponent & 1) result = mul_mod(result, base, m);
    base = mul_mod(base, base, m);
    exponent >>= 1;
  }
  return result;
}

// One run of Brent's variant of Pollard's rho with f(x) = x^2 + c. Returns a divisor of n,
// which may be n itself when this c fails.
std::uint64_t rho_brent(std::uint64_t n, std::uint64_t c) noexcept {
  constexpr std::uint64_t kBatch = 128;  // gcd once per batch of products
  auto f = [&](std::uint64_t x) { return (mul_mod(x, x, n) + c) % n; };
  std::uint64_t y = 2, x = 2, saved = 2, product = 1, divisor = 1;
  for (std::uint64_t run = 1; divisor == 1; run <<= 1) {
    x = y;
    for (std::uint64_t i = 0; i < run; ++i) y = f(y);
    for (std::uint64_t done = 0; done < run && divisor == 1; done += kBatch) {
      saved = y;
      std::uint64_t steps = std::min(kBatch, run - done);
      for (std::uint64_t i = 0; i < steps; ++i) {
        y = f(y);
        product = mul_mod(product, x > y ? x - y : y - x, n);
      }
      divisor = std::gcd(product, n);
    }
  }
  if (divisor == n) {
    // The batch overshot: step again one at a time from the saved point.
    do {
      saved = f(saved);
      divisor = std::gcd(x > saved ? x - saved : saved - x, n);
    } while (divisor == 1);
  }
  return divisor;
}

}  // namespace

bool is_prime_u64(std::uint64_t n) noexcept {
  if (n < 2) return false;
  for (std::uint64_t small : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % small == 0) return n == small;
  }
  std::uint64_t d = n - 1;
  int twos = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++twos;
  }
  // These bases decide primality for every 64-bit number.
  for (std::uint64_t base : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    std::uint64_t x = pow_mod(base, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < twos && composite; ++i) {
      x = mul_mod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

PqFactors factorize_pq(std::uint64_t pq) {
  auto refuse = [&](const char* why) {
    return CryptoError(CryptoErrorKind::check_failed, "pq " + std::to_string(pq) + " " + why);
  };
  if (pq < 6 || is_prime_u64(pq)) throw refuse("is not a product of two primes");
  std::uint64_t divisor = 0;
  if (pq % 2 == 0) {
    divisor = 2;
  } else {
    for (std::uint64_t c = 1; c < 64 && (divisor == 0 || divisor == pq); ++c) {
      divisor = rho_brent(pq, c);
    }
    if (divisor == 0 || divisor == pq) throw refuse("could not be factorised");
  }
  std::uint64_t p = std::min(divisor, pq / divisor);
  std::uint64_t q = std::max(divisor, pq / divisor);
  if (p == q || !is_prime_u64(p) || !is_prime_u64(q)) {
    throw refuse("is not a product of two distinct primes");
  }
  return {p, q};
}

PqFactors factorize_pq(ByteView pq_big_endian) {
  if (pq_big_endian.empty() || pq_big_endian.size() > 8) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "pq of " + std::to_string(pq_big_endian.size()) + " bytes, expected 1 to 8");
  }
  std::uint64_t pq = 0;
  for (std::uint8_t byte : pq_big_endian) pq = pq << 8 | byte;
  return factorize_pq(pq);
}

Bytes big_endian_bytes(std::uint64_t value) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto byte = static_cast<std::uint8_t>(value >> shift);
    if (byte != 0 || !out.empty()) out.push_back(byte);
  }
  return out;
}

}  // namespace mtproto::crypto
