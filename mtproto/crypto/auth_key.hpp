// The authorization key and the values derived from it and from the handshake nonces:
// auth_key_id, aux_hash, new_nonce_hash1/2/3 (dh_gen_ok/retry/fail), the temporary AES key and
// IV that protect server_DH_inner_data and client_DH_inner_data, and the first server salt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/bytes.hpp"
#include "mtproto/crypto/sha1_prefixed.hpp"

namespace mtproto::crypto {

using Int128View = std::span<const std::uint8_t, 16>;  // TL int128 as its 16 wire bytes
using Int256View = std::span<const std::uint8_t, 32>;  // TL int256 as its 32 wire bytes

class AuthKey {
 public:
  static constexpr std::size_t kSize = 256;

  explicit AuthKey(std::span<const std::uint8_t, kSize> bytes);
  // CryptoError unless exactly 256 bytes.
  static AuthKey from_bytes(ByteView bytes);

  const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  // Low 64 bits of SHA1(auth_key): the last 8 digest bytes as a little-endian long.
  std::int64_t id() const noexcept { return id_; }
  // High 64 bits of SHA1(auth_key): the first 8 digest bytes (as they go into new_nonce_hash).
  const std::array<std::uint8_t, 8>& aux_hash() const noexcept { return aux_hash_; }

  // new_nonce_hash1, 2 or 3: the low 128 bits of SHA1(new_nonce + byte(number) + aux_hash).
  std::array<std::uint8_t, 16> new_nonce_hash(Int256View new_nonce, int number) const;

  friend bool operator==(const AuthKey& a, const AuthKey& b) noexcept;

 private:
  std::array<std::uint8_t, kSize> bytes_;
  std::int64_t id_ = 0;
  std::array<std::uint8_t, 8> aux_hash_{};
};

// tmp_aes_key and tmp_aes_iv from new_nonce and server_nonce.
struct TmpAesKey {
  AesKey key;
  AesIv iv;
};
TmpAesKey derive_tmp_aes_key(Int256View new_nonce, Int128View server_nonce);

// SHA1(data) + data + 0..15 random bytes up to a multiple of 16, AES-IGE encrypted with the
// temporary key: encrypted_answer (server) and set_client_DH_params.encrypted_data (client).
Bytes encrypt_sha1_prefixed(ByteView data, const TmpAesKey& key);
// The reverse; check the hash with block.data(length, 15) once the TL length is known.
Sha1PrefixedBlock decrypt_sha1_prefixed(ByteView encrypted, const TmpAesKey& key);

// The first server_salt: substr(new_nonce, 0, 8) XOR substr(server_nonce, 0, 8), as a long.
std::int64_t initial_server_salt(Int256View new_nonce, Int128View server_nonce) noexcept;

}  // namespace mtproto::crypto
