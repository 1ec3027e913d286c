// Server RSA public keys as the client uses them: reading PEM files (PKCS#1 "RSA PUBLIC KEY" or
// SubjectPublicKeyInfo "PUBLIC KEY", several keys per file), the key fingerprint Telegram
// announces in resPQ, and RSA_PAD encryption of p_q_inner_data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

// Telegram's server keys are 2048-bit: every modulus and RSA block is 256 bytes.
inline constexpr std::size_t kModulusBytes = 256;

struct RsaPublicKey {
  BigNum n;  // modulus, 2048 bits
  BigNum e;  // public exponent
  // Low 64 bits of SHA1 over n and e serialised as TL bytes (big-endian, no sign byte), read as
  // a little-endian long: the value in resPQ.server_public_key_fingerprints.
  std::int64_t fingerprint = 0;

  // CryptoError unless n is a 2048-bit modulus and e a usable exponent.
  static RsaPublicKey from_components(const BigNum& n, const BigNum& e);
};

// Fingerprint of a key given as big-endian n and e.
std::int64_t rsa_fingerprint(ByteView n, ByteView e);

// Every key in a PEM text, in order. CryptoError if there is none, if a PEM block is not an RSA
// public key, or if a key is not 2048 bits (the size MTProto works with).
std::vector<RsaPublicKey> parse_rsa_public_keys(std::string_view pem_text);
// The same from a file (at most 1 MiB); the error names the file.
std::vector<RsaPublicKey> load_rsa_public_keys(const std::filesystem::path& path);

// Source of random bytes for RSA_PAD; tests substitute a fixed one.
using RandomSource = std::function<void(MutableByteView)>;

// RSA_PAD of `data` (at most 144 bytes) for `key`: the 256-byte encrypted_data of
// req_DH_params. Random padding and temp_key come from `random` (secure random by default).
Bytes rsa_pad_encrypt(const RsaPublicKey& key, ByteView data, const RandomSource& random = {});

}  // namespace mtproto::crypto
