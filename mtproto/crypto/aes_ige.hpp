// AES-256 in IGE mode, the cipher of every encrypted MTProto payload. The 32-byte IV is the
// Telegram/OpenSSL convention: its first half stands for the ciphertext block before the
// first one, its second half for the plaintext block before the first one.
// Data length must be a multiple of 16 bytes; anything else is a CryptoError.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "mtproto/crypto/bytes.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace mtproto::crypto {

using AesKey = std::array<std::uint8_t, 32>;
using AesIv = std::array<std::uint8_t, 32>;
using AesKeyView = std::span<const std::uint8_t, 32>;
using AesIvView = std::span<const std::uint8_t, 32>;

void aes_ige_encrypt_in_place(MutableByteView data, AesKeyView key, AesIvView iv);
void aes_ige_decrypt_in_place(MutableByteView data, AesKeyView key, AesIvView iv);

// IGE decryption keyed once and carried on from call to call, so that a message can be
// decrypted a piece at a time (each piece a multiple of 16 bytes) and each piece used while it
// is still in the cache.
class AesIgeDecryptor {
 public:
  AesIgeDecryptor(AesKeyView key, AesIvView iv);
  // Decrypts `in` into `out` (as many bytes), which is either `in` itself or begins before it
  // in the same buffer: decrypted data moving to the front of its buffer as it goes.
  void decrypt_into(ByteView in, std::uint8_t* out);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;
  // The ciphertext and plaintext blocks before the next one (the IV's halves at first).
  std::array<std::uint8_t, 16> prev_cipher_;
  std::array<std::uint8_t, 16> prev_plain_;
};

Bytes aes_ige_encrypt(ByteView data, AesKeyView key, AesIvView iv);
Bytes aes_ige_decrypt(ByteView data, AesKeyView key, AesIvView iv);

}  // namespace mtproto::crypto
