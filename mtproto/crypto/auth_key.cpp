#include "mtproto/crypto/auth_key.hpp"

#include <algorithm>
#include <string>

#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"

namespace mtproto::crypto {

AuthKey::AuthKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  Sha1Digest digest = sha1(bytes_);
  std::copy(digest.begin(), digest.begin() + 8, aux_hash_.begin());
  id_ = static_cast<std::int64_t>(load_le64(digest.data() + 12));
}

AuthKey AuthKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kSize) {
    throw CryptoError(
        CryptoErrorKind::invalid_input,
        "authorization key of " + std::to_string(bytes.size()) + " bytes, expected 256");
  }
  return AuthKey(bytes.first<kSize>());
}

std::array<std::uint8_t, 16> AuthKey::new_nonce_hash(Int256View new_nonce, int number) const {
  if (number < 1 || number > 3)
    throw CryptoError(CryptoErrorKind::invalid_input, "new_nonce_hash number must be 1, 2 or 3");
  const std::uint8_t tag = static_cast<std::uint8_t>(number);
  Sha1Digest digest = sha1({new_nonce, ByteView(&tag, 1), aux_hash_});
  std::array<std::uint8_t, 16> hash;
  std::copy(digest.begin() + 4, digest.end(), hash.begin());
  return hash;
}

bool operator==(const AuthKey& a, const AuthKey& b) noexcept {
  return constant_time_equal(a.bytes_, b.bytes_);
}

TmpAesKey derive_tmp_aes_key(Int256View new_nonce, Int128View server_nonce) {
  Sha1Digest new_server = sha1({new_nonce, server_nonce});
  Sha1Digest server_new = sha1({server_nonce, new_nonce});
  Sha1Digest new_new = sha1({new_nonce, new_nonce});
  TmpAesKey result;
  // tmp_aes_key := SHA1(new_nonce + server_nonce) + substr(SHA1(server_nonce + new_nonce), 0, 12)
  auto key = std::copy(new_server.begin(), new_server.end(), result.key.begin());
  std::copy(server_new.begin(), server_new.begin() + 12, key);
  // tmp_aes_iv := substr(SHA1(server_nonce + new_nonce), 12, 8) + SHA1(new_nonce + new_nonce)
  //               + substr(new_nonce, 0, 4)
  auto iv = std::copy(server_new.begin() + 12, server_new.end(), result.iv.begin());
  iv = std::copy(new_new.begin(), new_new.end(), iv);
  std::copy(new_nonce.begin(), new_nonce.begin() + 4, iv);
  return result;
}

Bytes encrypt_sha1_prefixed(ByteView data, const TmpAesKey& key) {
  const std::size_t unpadded = 20 + data.size();
  Bytes block(unpadded + (16 - unpadded % 16) % 16);
  Sha1Digest hash = sha1(data);
  std::copy(hash.begin(), hash.end(), block.begin());
  std::copy(data.begin(), data.end(), block.begin() + 20);
  random_bytes(MutableByteView(block).subspan(unpadded));
  aes_ige_encrypt_in_place(block, key.key, key.iv);
  return block;
}

Sha1PrefixedBlock decrypt_sha1_prefixed(ByteView encrypted, const TmpAesKey& key) {
  if (encrypted.size() < 32 || encrypted.size() % 16 != 0) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "hashed block of " + std::to_string(encrypted.size()) +
                          " bytes is not a whole number of AES blocks");
  }
  Bytes plain = aes_ige_decrypt(encrypted, key.key, key.iv);
  Sha1PrefixedBlock block;
  std::copy(plain.begin(), plain.begin() + 20, block.hash.begin());
  block.body.assign(plain.begin() + 20, plain.end());
  return block;
}

std::int64_t initial_server_salt(Int256View new_nonce, Int128View server_nonce) noexcept {
  return static_cast<std::int64_t>(load_le64(new_nonce.data()) ^ load_le64(server_nonce.data()));
}

}  // namespace mtproto::crypto
