/*
 * Splits 64-bit numbers into two primes with factorize_pq and expects the smaller factor first.
 * Numbers that are not a product of two distinct primes must end in CryptoError. The function also
 * takes the number as bytes, and that form is tried here only with input it must refuse.
 */
#include "mtproto/crypto/factorize.hpp"

#include <gtest/gtest.h>

#include "mtproto/crypto/error.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace mtproto::crypto {
namespace {

TEST(FactorizePq, SplitsProductsOfTwoPrimesSmallerFirst) {
  struct Case {
    std::uint64_t pq, p, q;
  };
  // The products fit in 64 bits, but in the lopsided case q alone needs more than 32.
  const Case cases[] = {
      {0x17ED48941A08F981u, 0x494C553Bu, 0x53911073u},  // earlier edition of the docs example
      {15, 3, 5},
      {6, 2, 3},
      {4294967291ull * 4294967279ull, 4294967279u, 4294967291u},  // two largest 32-bit primes
      {1000000007ull * 998244353ull, 998244353u, 1000000007u},
      {3ull * 6148914691236517199ull, 3u, 6148914691236517199ull},  // lopsided, near 2^64
  };
  for (const Case& c : cases) {
    PqFactors factors = factorize_pq(c.pq);
    EXPECT_EQ(factors.p, c.p) << c.pq;
    EXPECT_EQ(factors.q, c.q) << c.pq;
  }
}

TEST(FactorizePq, RefusesWhatIsNotAProductOfTwoDistinctPrimes) {
  const std::uint64_t bad[] = {0,
                               1,
                               2,
                               4 /* 2*2 */,
                               7 /* prime */,
                               1000000007ull * 1000000007ull,  // square
                               3ull * 5 * 7,                   // three primes
                               18446744073709551557ull};       // largest 64-bit prime
  for (std::uint64_t pq : bad) EXPECT_THROW(factorize_pq(pq), CryptoError) << pq;
  // Nine bytes exceed 64 bits, and an empty input holds no number.
  EXPECT_THROW(factorize_pq(Bytes(9, 1)), CryptoError);
  EXPECT_THROW(factorize_pq(Bytes{}), CryptoError);
}

}  // namespace
}  // namespace mtproto::crypto
