// Unsigned big integers for RSA and Diffie-Hellman, on OpenSSL's BIGNUM. MTProto carries them
// as big-endian byte strings; to_bytes(width) gives the fixed-width form with leading zeros.
#pragma once

#include <openssl/bn.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

class BigNum {
 public:
  BigNum();  // zero
  BigNum(const BigNum& other);
  BigNum& operator=(const BigNum& other);
  BigNum(BigNum&&) noexcept = default;
  BigNum& operator=(BigNum&&) noexcept = default;
  ~BigNum() = default;

  static BigNum from_bytes(ByteView big_endian);
  static BigNum from_word(std::uint64_t value);

  // Minimal big-endian form (no leading zeros, empty for zero).
  Bytes to_bytes() const;
  // Exactly `width` bytes, left-padded with zeros; CryptoError if the value does not fit.
  Bytes to_bytes(std::size_t width) const;

  int bit_count() const noexcept;
  bool is_zero() const noexcept;
  // Remainder of the division by a small number.
  std::uint64_t mod_word(std::uint64_t divisor) const;

  BIGNUM* get() noexcept { return bn_.get(); }
  const BIGNUM* get() const noexcept { return bn_.get(); }

  friend std::strong_ordering operator<=>(const BigNum& a, const BigNum& b) noexcept;
  friend bool operator==(const BigNum& a, const BigNum& b) noexcept;

 private:
  struct Free {
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

BigNum operator+(const BigNum& a, const BigNum& b);
BigNum operator-(const BigNum& a, const BigNum& b);  // CryptoError if b > a
BigNum shift_left(const BigNum& a, int bits);
BigNum shift_right(const BigNum& a, int bits);

// base^exponent mod modulus, for public exponents.
BigNum mod_exp(const BigNum& base, const BigNum& exponent, const BigNum& modulus);
// The same with a secret exponent: constant-time, so timing does not leak the exponent.
BigNum mod_exp_secret(const BigNum& base, const BigNum& exponent, const BigNum& modulus);

}  // namespace mtproto::crypto
