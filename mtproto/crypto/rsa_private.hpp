// The server's side of the RSA step, for the test data centre: an RSA key pair (generated or read
// from PEM), and decryption of req_DH_params.encrypted_data in both forms clients send it:
// RSA_PAD (current clients, ours included) and SHA1(data) + data + padding (older clients such
// as Telethon 1.25).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mtproto/crypto/bytes.hpp"
#include "mtproto/crypto/pkey.hpp"
#include "mtproto/crypto/rsa.hpp"
#include "mtproto/crypto/sha1_prefixed.hpp"

namespace mtproto::crypto {

class RsaPrivateKey {
 public:
  static RsaPrivateKey generate();  // 2048 bits, e = 65537
  // PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY".
  static RsaPrivateKey from_pem(std::string_view pem);

  std::string private_key_pem() const;  // PKCS#8
  std::string public_key_pem() const;   // PKCS#1 "RSA PUBLIC KEY", the form Telegram publishes
  RsaPublicKey public_key() const;

  // Raw RSA with the private exponent: input^d mod n, exactly 256 bytes. The input is a
  // big-endian number below the modulus (CryptoError otherwise).
  Bytes decrypt_raw(ByteView input) const;

 private:
  explicit RsaPrivateKey(detail::Pkey key);
  std::shared_ptr<EVP_PKEY> key_;
};

// Undoes RSA_PAD: returns data_with_padding (192 bytes), whose front holds the client's TL
// object. CryptoError if the SHA256 inside does not match.
std::array<std::uint8_t, 192> rsa_pad_decrypt(const RsaPrivateKey& key, ByteView encrypted_data);

// Undoes the pre-RSA_PAD scheme: a 255-byte SHA1(data) + data + padding under raw RSA.
// The caller parses the TL object at the front of the body and checks it with
// block.data(length, block.body.size()).
Sha1PrefixedBlock rsa_legacy_decrypt(const RsaPrivateKey& key, ByteView encrypted_data);

}  // namespace mtproto::crypto
