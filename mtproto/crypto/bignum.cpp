#include "mtproto/crypto/bignum.hpp"

#include <string>

#include "mtproto/crypto/error.hpp"

namespace mtproto::crypto {
namespace {

using Context = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Context new_context() {
  Context ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) throw_openssl_error("big number context");
  return ctx;
}

}  // namespace

BigNum::BigNum() : bn_(BN_new()) {
  if (!bn_) throw_openssl_error("big number allocation");
}

BigNum::BigNum(const BigNum& other) : bn_(BN_dup(other.get())) {
  if (!bn_) throw_openssl_error("big number copy");
}

BigNum& BigNum::operator=(const BigNum& other) {
  if (this != &other) {
    if (BN_copy(get(), other.get()) == nullptr) throw_openssl_error("big number copy");
  }
  return *this;
}

BigNum BigNum::from_bytes(ByteView big_endian) {
  BigNum result;
  if (BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), result.get()) == nullptr) {
    throw_openssl_error("big number from bytes");
  }
  return result;
}

BigNum BigNum::from_word(std::uint64_t value) {
  BigNum result;
  if (BN_set_word(result.get(), value) != 1) throw_openssl_error("big number from word");
  return result;
}

Bytes BigNum::to_bytes() const {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(get())));
  BN_bn2bin(get(), out.data());
  return out;
}

Bytes BigNum::to_bytes(std::size_t width) const {
  if (static_cast<std::size_t>(BN_num_bytes(get())) > width) {
    throw CryptoError(CryptoErrorKind::invalid_input,
                      "number of " + std::to_string(BN_num_bytes(get())) +
                          " bytes does not fit in " + std::to_string(width));
  }
  Bytes out(width);
  if (BN_bn2binpad(get(), out.data(), static_cast<int>(width)) < 0) {
    throw_openssl_error("big number to bytes");
  }
  return out;
}

int BigNum::bit_count() const noexcept {
  return BN_num_bits(get());
}

bool BigNum::is_zero() const noexcept {
  return BN_is_zero(get()) == 1;
}

std::uint64_t BigNum::mod_word(std::uint64_t divisor) const {
  BN_ULONG rest = BN_mod_word(get(), static_cast<BN_ULONG>(divisor));
  if (rest == static_cast<BN_ULONG>(-1)) throw_openssl_error("big number remainder");
  return rest;
}

std::strong_ordering operator<=>(const BigNum& a, const BigNum& b) noexcept {
  return BN_cmp(a.get(), b.get()) <=> 0;
}

bool operator==(const BigNum& a, const BigNum& b) noexcept {
  return BN_cmp(a.get(), b.get()) == 0;
}

BigNum operator+(const BigNum& a, const BigNum& b) {
  BigNum result;
  if (BN_add(result.get(), a.get(), b.get()) != 1) throw_openssl_error("big number addition");
  return result;
}

BigNum operator-(const BigNum& a, const BigNum& b) {
  if (a < b)
    throw CryptoError(CryptoErrorKind::invalid_input, "big number subtraction would go below zero");
  BigNum result;
  if (BN_sub(result.get(), a.get(), b.get()) != 1) throw_openssl_error("big number subtraction");
  return result;
}

BigNum shift_left(const BigNum& a, int bits) {
  BigNum result;
  if (BN_lshift(result.get(), a.get(), bits) != 1) throw_openssl_error("big number shift");
  return result;
}

BigNum shift_right(const BigNum& a, int bits) {
  BigNum result;
  if (BN_rshift(result.get(), a.get(), bits) != 1) throw_openssl_error("big number shift");
  return result;
}

BigNum mod_exp(const BigNum& base, const BigNum& exponent, const BigNum& modulus) {
  if (modulus.is_zero())
    throw CryptoError(CryptoErrorKind::invalid_input, "modular exponentiation with a zero modulus");
  Context ctx = new_context();
  BigNum result;
  if (BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get()) != 1) {
    throw_openssl_error("modular exponentiation");
  }
  return result;
}

BigNum mod_exp_secret(const BigNum& base, const BigNum& exponent, const BigNum& modulus) {
  if (modulus.is_zero())
    throw CryptoError(CryptoErrorKind::invalid_input, "modular exponentiation with a zero modulus");
  Context ctx = new_context();
  BigNum secret = exponent;
  BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  BigNum result;
  if (BN_mod_exp(result.get(), base.get(), secret.get(), modulus.get(), ctx.get()) != 1) {
    throw_openssl_error("modular exponentiation");
  }
  return result;
}

}  // namespace mtproto::crypto
