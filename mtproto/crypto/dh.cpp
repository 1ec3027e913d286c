#include "mtproto/crypto/dh.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/random.hpp"

namespace mtproto::crypto {
namespace {

constexpr std::size_t kPrimeBytes = 256;
constexpr int kPrimeBits = 2048;
// A server that keeps sending new primes cannot make the cache grow without end.
constexpr std::size_t kMaxCachedPrimes = 16;

constexpr std::uint8_t kTelegramPrime[kPrimeBytes] = {
    0xC7, 0x1C, 0xAE, 0xB9, 0xC6, 0xB1, 0xC9, 0x04, 0x8E, 0x6C, 0x52, 0x2F, 0x70, 0xF1, 0x3F, 0x73,
    0x98, 0x0D, 0x40, 0x23, 0x8E, 0x3E, 0x21, 0xC1, 0x49, 0x34, 0xD0, 0x37, 0x56, 0x3D, 0x93, 0x0F,
    0x48, 0x19, 0x8A, 0x0A, 0xA7, 0xC1, 0x40, 0x58, 0x22, 0x94, 0x93, 0xD2, 0x25, 0x30, 0xF4, 0xDB,
    0xFA, 0x33, 0x6F, 0x6E, 0x0A, 0xC9, 0x25, 0x13, 0x95, 0x43, 0xAE, 0xD4, 0x4C, 0xCE, 0x7C, 0x37,
    0x20, 0xFD, 0x51, 0xF6, 0x94, 0x58, 0x70, 0x5A, 0xC6, 0x8C, 0xD4, 0xFE, 0x6B, 0x6B, 0x13, 0xAB,
    0xDC, 0x97, 0x46, 0x51, 0x29, 0x69, 0x32, 0x84, 0x54, 0xF1, 0x8F, 0xAF, 0x8C, 0x59, 0x5F, 0x64,
    0x24, 0x77, 0xFE, 0x96, 0xBB, 0x2A, 0x94, 0x1D, 0x5B, 0xCD, 0x1D, 0x4A, 0xC8, 0xCC, 0x49, 0x88,
    0x07, 0x08, 0xFA, 0x9B, 0x37, 0x8E, 0x3C, 0x4F, 0x3A, 0x90, 0x60, 0xBE, 0xE6, 0x7C, 0xF9, 0xA4,
    0xA4, 0xA6, 0x95, 0x81, 0x10, 0x51, 0x90, 0x7E, 0x16, 0x27, 0x53, 0xB5, 0x6B, 0x0F, 0x6B, 0x41,
    0x0D, 0xBA, 0x74, 0xD8, 0xA8, 0x4B, 0x2A, 0x14, 0xB3, 0x14, 0x4E, 0x0E, 0xF1, 0x28, 0x47, 0x54,
    0xFD, 0x17, 0xED, 0x95, 0x0D, 0x59, 0x65, 0xB4, 0xB9, 0xDD, 0x46, 0x58, 0x2D, 0xB1, 0x17, 0x8D,
    0x16, 0x9C, 0x6B, 0xC4, 0x65, 0xB0, 0xD6, 0xFF, 0x9C, 0xA3, 0x92, 0x8F, 0xEF, 0x5B, 0x9A, 0xE4,
    0xE4, 0x18, 0xFC, 0x15, 0xE8, 0x3E, 0xBE, 0xA0, 0xF8, 0x7F, 0xA9, 0xFF, 0x5E, 0xED, 0x70, 0x05,
    0x0D, 0xED, 0x28, 0x49, 0xF4, 0x7B, 0xF9, 0x59, 0xD9, 0x56, 0x85, 0x0C, 0xE9, 0x29, 0x85, 0x1F,
    0x0D, 0x81, 0x15, 0xF6, 0x35, 0xB1, 0x05, 0xEE, 0x2E, 0x4E, 0x15, 0xD0, 0x4B, 0x24, 0x54, 0xBF,
    0x6F, 0x4F, 0xAD, 0xF0, 0x34, 0xB1, 0x04, 0x03, 0x11, 0x9C, 0xD8, 0xE3, 0xB9, 0x2F, 0xCC, 0x5B,
};

bool is_prime(const BigNum& n) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) throw_openssl_error("big number context");
  int result = BN_check_prime(n.get(), ctx.get(), nullptr);
  if (result < 0) throw_openssl_error("primality test");
  return result == 1;
}

// Primes that already passed the safe-prime test, as their big-endian bytes.
class SafePrimeCache {
 public:
  bool contains(const Bytes& prime) {
    std::lock_guard lock(mutex_);
    return primes_.contains(prime);
  }
  void add(Bytes prime) {
    std::lock_guard lock(mutex_);
    if (primes_.size() < kMaxCachedPrimes) primes_.insert(std::move(prime));
  }

 private:
  std::mutex mutex_;
  std::set<Bytes> primes_;
};

SafePrimeCache& safe_primes() {
  static SafePrimeCache cache;
  return cache;
}

BigNum checked_prime(ByteView dh_prime) {
  BigNum p = BigNum::from_bytes(dh_prime);
  if (p.bit_count() != kPrimeBits) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "dh_prime is " + std::to_string(p.bit_count()) + " bits, not 2048");
  }
  return p;
}

void check_generator(std::int32_t g, const BigNum& p) {
  bool ok = false;
  switch (g) {
    case 2:
      ok = p.mod_word(8) == 7;
      break;
    case 3:
      ok = p.mod_word(3) == 2;
      break;
    case 4:
      ok = true;
      break;
    case 5: {
      std::uint64_t r = p.mod_word(5);
      ok = r == 1 || r == 4;
      break;
    }
    case 6: {
      std::uint64_t r = p.mod_word(24);
      ok = r == 19 || r == 23;
      break;
    }
    case 7: {
      std::uint64_t r = p.mod_word(7);
      ok = r == 3 || r == 5 || r == 6;
      break;
    }
    default:
      throw CryptoError(CryptoErrorKind::check_failed,
                        "DH generator g = " + std::to_string(g) + " is not one of 2..7");
  }
  if (!ok) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "DH generator g = " + std::to_string(g) +
                          " does not generate the subgroup of order (p-1)/2");
  }
}

void check_public_value(const BigNum& value, const BigNum& p) {
  const BigNum one = BigNum::from_word(1);
  const BigNum margin = shift_left(one, kPrimeBits - 64);
  // margin <= value <= p - margin also gives 1 < value < p - 1.
  if (value <= one || value >= p - one || value < margin || value > p - margin) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "DH public value is outside [2^1984, dh_prime - 2^1984]");
  }
}

}  // namespace

ByteView telegram_dh_prime() noexcept {
  return ByteView(kTelegramPrime, kPrimeBytes);
}

void check_dh_params(std::int32_t g, ByteView dh_prime) {
  BigNum p = checked_prime(dh_prime);
  check_generator(g, p);
  Bytes canonical = p.to_bytes(kPrimeBytes);
  if (std::equal(canonical.begin(), canonical.end(), kTelegramPrime)) return;
  if (safe_primes().contains(canonical)) return;
  if (!is_prime(p)) throw CryptoError(CryptoErrorKind::check_failed, "dh_prime is not prime");
  if (!is_prime(shift_right(p, 1)))
    throw CryptoError(CryptoErrorKind::check_failed, "dh_prime is not a safe prime");
  safe_primes().add(std::move(canonical));
}

void check_dh_public_value(ByteView value, ByteView dh_prime) {
  check_public_value(BigNum::from_bytes(value), checked_prime(dh_prime));
}

DhKeyPair dh_key_pair_from_secret(std::int32_t g, ByteView dh_prime, ByteView secret) {
  if (g < 2 || g > 7)
    throw CryptoError(CryptoErrorKind::invalid_input, "DH generator must be one of 2..7");
  BigNum p = checked_prime(dh_prime);
  BigNum exponent = BigNum::from_bytes(secret);
  BigNum public_value =
      mod_exp_secret(BigNum::from_word(static_cast<std::uint64_t>(g)), exponent, p);
  check_public_value(public_value, p);
  return DhKeyPair{exponent.to_bytes(kPrimeBytes), public_value.to_bytes(kPrimeBytes)};
}

DhKeyPair generate_dh_key_pair(std::int32_t g, ByteView dh_prime) {
  if (g < 2 || g > 7)
    throw CryptoError(CryptoErrorKind::invalid_input, "DH generator must be one of 2..7");
  checked_prime(dh_prime);
  // A public value outside the safe range turns up with probability about 2^-63; draw again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    try {
      return dh_key_pair_from_secret(g, dh_prime, random_bytes(kPrimeBytes));
    } catch (const CryptoError&) {
      if (attempt == 7) throw;
    }
  }
  throw CryptoError(CryptoErrorKind::library, "DH key pair generation failed");
}

AuthKey compute_auth_key(ByteView peer_public, ByteView own_secret, ByteView dh_prime) {
  BigNum p = checked_prime(dh_prime);
  BigNum peer = BigNum::from_bytes(peer_public);
  check_public_value(peer, p);
  Bytes key = mod_exp_secret(peer, BigNum::from_bytes(own_secret), p).to_bytes(AuthKey::kSize);
  return AuthKey::from_bytes(key);
}

}  // namespace mtproto::crypto
