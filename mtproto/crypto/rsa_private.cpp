#include "mtproto/crypto/rsa_private.hpp"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"

namespace mtproto::crypto {
namespace {

std::string encode(const EVP_PKEY* key, int selection, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr),
      OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
    throw_openssl_error("encoding an RSA key as PEM");
  }
  std::string pem(reinterpret_cast<const char*>(data), length);
  OPENSSL_clear_free(data, length);
  return pem;
}

}  // namespace

RsaPrivateKey::RsaPrivateKey(detail::Pkey key) : key_(key.release(), EVP_PKEY_free) {
  if (EVP_PKEY_is_a(key_.get(), "RSA") != 1)
    throw CryptoError(CryptoErrorKind::invalid_input, "the private key is not RSA");
  if (EVP_PKEY_get_bits(key_.get()) != 2048) {
    throw CryptoError(CryptoErrorKind::invalid_input,
                      "RSA private key is not 2048 bits, MTProto needs 2048");
  }
}

RsaPrivateKey RsaPrivateKey::generate() {
  detail::Pkey key(EVP_RSA_gen(2048));
  if (!key) throw_openssl_error("RSA key generation");
  return RsaPrivateKey(std::move(key));
}

RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
  return RsaPrivateKey(
      detail::decode_pem_key(pem, EVP_PKEY_KEYPAIR, "decoding an RSA private key"));
}

std::string RsaPrivateKey::private_key_pem() const {
  return encode(key_.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
}

std::string RsaPrivateKey::public_key_pem() const {
  return encode(key_.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
}

RsaPublicKey RsaPrivateKey::public_key() const {
  return RsaPublicKey::from_components(detail::key_parameter(key_.get(), OSSL_PKEY_PARAM_RSA_N),
                                       detail::key_parameter(key_.get(), OSSL_PKEY_PARAM_RSA_E));
}

Bytes RsaPrivateKey::decrypt_raw(ByteView input) const {
  // Leading zero bytes may be missing from a big-endian number; OpenSSL wants the full width.
  Bytes block = BigNum::from_bytes(input).to_bytes(kModulusBytes);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    throw_openssl_error("RSA decryption setup");
  }
  Bytes out(kModulusBytes);
  std::size_t out_length = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_length, block.data(), block.size()) != 1) {
    throw_openssl_error("RSA decryption");
  }
  if (out_length != kModulusBytes)
    throw CryptoError(CryptoErrorKind::check_failed, "RSA decryption gave a short block");
  return out;
}

std::array<std::uint8_t, 192> rsa_pad_decrypt(const RsaPrivateKey& key, ByteView encrypted_data) {
  // key_aes_encrypted = temp_key_xor (32) + aes_encrypted (224)
  Bytes key_aes_encrypted = key.decrypt_raw(encrypted_data);
  MutableByteView aes_encrypted = MutableByteView(key_aes_encrypted).subspan(32);
  Sha256Digest aes_hash = sha256(ByteView(aes_encrypted));
  AesKey temp_key;
  for (std::size_t i = 0; i < 32; ++i) {
    temp_key[i] = static_cast<std::uint8_t>(key_aes_encrypted[i] ^ aes_hash[i]);
  }
  // data_with_hash = data_pad_reversed (192) + SHA256(temp_key + data_with_padding) (32)
  aes_ige_decrypt_in_place(aes_encrypted, temp_key, AesIv{});
  std::array<std::uint8_t, 192> data_with_padding;
  std::reverse_copy(aes_encrypted.begin(), aes_encrypted.begin() + 192, data_with_padding.begin());
  Sha256Digest expected = sha256({temp_key, data_with_padding});
  if (!constant_time_equal(expected, aes_encrypted.subspan(192))) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "RSA_PAD: the hash inside encrypted_data does not match");
  }
  return data_with_padding;
}

Sha1PrefixedBlock rsa_legacy_decrypt(const RsaPrivateKey& key, ByteView encrypted_data) {
  Bytes block = key.decrypt_raw(encrypted_data);
  // The client encrypted a 255-byte number, so the 256-byte result starts with a zero byte.
  if (block[0] != 0)
    throw CryptoError(CryptoErrorKind::check_failed, "RSA: decrypted block is not 255 bytes long");
  Sha1PrefixedBlock result;
  std::copy(block.begin() + 1, block.begin() + 21, result.hash.begin());
  result.body.assign(block.begin() + 21, block.end());
  return result;
}

}  // namespace mtproto::crypto
