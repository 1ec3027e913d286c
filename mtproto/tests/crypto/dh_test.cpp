// Diffie-Hellman checks of the security guidelines, and agreement of both sides.
#include "mtproto/crypto/dh.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace mtproto::crypto {
namespace {

// RFC 3526 group 14: another 2048-bit safe prime, so the primality tests really run.
const Bytes kRfc3526Prime = test::from_hex(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
    "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C"
    "32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA95"
    "6AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF");

Bytes telegram_prime() {
  // A copy that the tests may change. Begin and end come from two calls, so telegram_dh_prime()
  // must refer to the same storage both times.
  return Bytes(telegram_dh_prime().begin(), telegram_dh_prime().end());
}

TEST(DhParams, GeneratorMustMeetItsConditionForThePrime) {
  // Telegram's prime is 3 mod 8, 2 mod 3, 3 mod 5, 11 mod 24 and 6 mod 7.
  struct Case {
    std::int32_t g;
    bool accepted;
  };
  // With the remainders above, 3 passes because the prime is 2 mod 3, and 7 because it is 6 mod 7.
  // 4 is a square for any prime and needs no condition. 2, 5 and 6 are not squares modulo this
  // prime and fail; 1, 8, 0 and -3 lie outside the range 2 to 7.
  const Case cases[] = {{2, false}, {3, true},  {4, true},  {5, false}, {6, false},
                        {7, true},  {1, false}, {8, false}, {0, false}, {-3, false}};
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(check_dh_params(c.g, telegram_dh_prime())) << c.g;
    } else {
      EXPECT_THROW(check_dh_params(c.g, telegram_dh_prime()), CryptoError) << c.g;
    }
  }
}

TEST(DhParams, PrimeMustBeASafe2048BitPrime) {
  // This prime ends in the byte FF, so it is 7 mod 8 and takes the generator 2, which Telegram's
  // prime refuses.
  EXPECT_NO_THROW(check_dh_params(2, kRfc3526Prime));  // tested, not known by heart
  EXPECT_NO_THROW(check_dh_params(2, kRfc3526Prime));  // now remembered

  // The prime is 3 mod 5, so adding 2 gives a multiple of 5. It is also 3 mod 8, so its last byte
  // is at most FB and the addition cannot carry.
  Bytes composite = telegram_prime();
  composite.back() = static_cast<std::uint8_t>(composite.back() + 2);
  EXPECT_THROW(check_dh_params(3, composite), CryptoError);

  const Bytes full = telegram_prime();
  const Bytes short_prime(full.begin() + 1, full.end());  // 2040 bits
  // Generator 4 sets no condition on the prime, so the refusal has to come from the length.
  EXPECT_THROW(check_dh_params(4, short_prime), CryptoError);

  // A 2048-bit prime whose (p-1)/2 is not prime.
  BigNum prime;
  ASSERT_EQ(BN_generate_prime_ex(prime.get(), 2048, 0, nullptr, nullptr, nullptr), 1);
  // The prime is odd, so the shift by one gives (p-1)/2. A random prime can happen to be a safe
  // one; the check is then left out, as its refusal would be wrong.
  if (BN_check_prime(shift_right(prime, 1).get(), nullptr, nullptr) == 0) {
    EXPECT_THROW(check_dh_params(4, prime.to_bytes()), CryptoError);
  }
}

TEST(DhPublicValue, MustLieWithin2Pow1984OfBothEnds) {
  const BigNum p = BigNum::from_bytes(telegram_dh_prime());
  const BigNum one = BigNum::from_word(1);
  const BigNum margin = shift_left(one, 1984);
  struct Case {
    BigNum value;
    bool accepted;
  };
  // Both bounds are themselves allowed: 2^1984 and p - 2^1984 pass, while one step further out on
  // either side fails.
  const Case cases[] = {
      {BigNum(), false}, {one, false},       {BigNum::from_word(2), false}, {margin - one, false},
      {margin, true},    {p - margin, true}, {p - margin + one, false},     {p - one, false},
      {p, false},        {p + one, false},
  };
  for (const Case& c : cases) {
    const std::string shown = test::to_hex(c.value.to_bytes());
    if (c.accepted) {
      EXPECT_NO_THROW(check_dh_public_value(c.value.to_bytes(), telegram_dh_prime())) << shown;
    } else {
      EXPECT_THROW(check_dh_public_value(c.value.to_bytes(), telegram_dh_prime()), CryptoError)
          << shown;
    }
  }
  // The auth key computation refuses such a value too.
  EXPECT_THROW(compute_auth_key(one.to_bytes(), Bytes(256, 7), telegram_dh_prime()), CryptoError);
}

TEST(DhExchange, BothSidesAgreeOnTheAuthKey) {
  DhKeyPair server = generate_dh_key_pair(3, telegram_dh_prime());
  DhKeyPair client = generate_dh_key_pair(3, telegram_dh_prime());
  EXPECT_EQ(server.public_value.size(), 256u);
  EXPECT_NE(server.secret, client.secret);
  // Each side combines the other's public value with its own secret, and both reach 3^(s*c) mod p,
  // where s and c are the two secrets.
  AuthKey on_client = compute_auth_key(server.public_value, client.secret, telegram_dh_prime());
  AuthKey on_server = compute_auth_key(client.public_value, server.secret, telegram_dh_prime());
  EXPECT_TRUE(on_client == on_server);
  EXPECT_EQ(on_client.id(), on_server.id());
}

TEST(DhExchange, ShortResultIsLeftPaddedTo256Bytes) {
  // With secret 1 the key is the peer's value itself: 2^1984 + 5 has 249 significant bytes.
  const Bytes peer = (shift_left(BigNum::from_word(1), 1984) + BigNum::from_word(5)).to_bytes();
  // 2^1984 is a one followed by 248 zero bytes, hence 249 bytes, and 7 zeros must go in front to
  // make 256. The value lies just above the lower bound, so it is accepted as a public value.
  ASSERT_EQ(peer.size(), 249u);
  AuthKey key = compute_auth_key(peer, Bytes{1}, telegram_dh_prime());
  Bytes expected(7, 0);
  expected.insert(expected.end(), peer.begin(), peer.end());
  EXPECT_EQ(test::to_hex(key.bytes()), test::to_hex(expected));
}

}  // namespace
}  // namespace mtproto::crypto
