#include "mtproto/crypto/aes_ige.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "mtproto/crypto/error.hpp"

namespace mtproto::crypto {
namespace {

constexpr std::size_t kBlock = 16;

const EVP_CIPHER* aes256_ecb() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    if (fetched == nullptr) throw_openssl_error("loading AES-256-ECB");
    return fetched;
  }();
  return cipher;
}

const EVP_CIPHER* aes256_cbc() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (fetched == nullptr) throw_openssl_error("loading AES-256-CBC");
    return fetched;
  }();
  return cipher;
}

void check_length(std::size_t size) {
  if (size % kBlock != 0) {
    throw CryptoError(CryptoErrorKind::invalid_input,
                      "AES-IGE needs a multiple of 16 bytes, got " + std::to_string(size));
  }
}

inline void xor_block(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a, kBlock);
  std::memcpy(y, b, kBlock);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(out, x, kBlock);
}

}  // namespace

// c[i] = E(p[i] ^ c[i-1]) ^ p[i-1], with c[-1] and p[-1] the two halves of the IV.
// Block-by-block calls cost more than the AES rounds, so encryption runs as one CBC pass:
// with y[i] = E(p[i] ^ c[i-1]) and c[i-1] = y[i-1] ^ p[i-2], y is exactly the CBC encryption
// (IV c[-1]) of x[i] = p[i] ^ p[i-2] (p[-2] taken as zero), and then c[i] = y[i] ^ p[i-1].
// The data goes through in pieces that fit the cache, keeping a copy of each piece's plaintext
// and the last two plaintext blocks before it.
void aes_ige_encrypt_in_place(MutableByteView data, AesKeyView key, AesIvView iv) {
  check_length(data.size());
  if (data.empty()) return;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256_cbc(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw_openssl_error("AES-256 key setup");
  }
  constexpr std::size_t kPiece = 16 * 1024;
  std::array<std::uint8_t, kPiece> plain;
  // p[first - 2] and p[first - 1] for the piece starting at block `first`.
  std::uint8_t before2[kBlock] = {};
  std::uint8_t before1[kBlock];
  std::memcpy(before1, iv.data() + kBlock, kBlock);
  for (std::size_t offset = 0; offset < data.size(); offset += kPiece) {
    const std::size_t size = std::min(kPiece, data.size() - offset);
    const std::size_t blocks = size / kBlock;
    std::uint8_t* out = data.data() + offset;
    std::memcpy(plain.data(), out, size);
    auto plain_block = [&](std::size_t i) { return plain.data() + i * kBlock; };

    // x[i] = p[i] ^ p[i-2]
    xor_block(out, plain_block(0), before2);
    if (blocks > 1) xor_block(out + kBlock, plain_block(1), before1);
    for (std::size_t i = 2; i < blocks; ++i) {
      xor_block(out + i * kBlock, plain_block(i), plain_block(i - 2));
    }
    // The CBC chain carries over from one piece to the next inside the context.
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &written, out, static_cast<int>(size)) != 1 ||
        written != static_cast<int>(size)) {
      throw_openssl_error("AES-256 encryption");
    }
    // c[i] = y[i] ^ p[i-1]
    xor_block(out, out, before1);
    for (std::size_t i = 1; i < blocks; ++i) {
      xor_block(out + i * kBlock, out + i * kBlock, plain_block(i - 1));
    }

    if (blocks > 1) {
      std::memcpy(before2, plain_block(blocks - 2), kBlock);
    } else {
      std::memcpy(before2, before1, kBlock);
    }
    std::memcpy(before1, plain_block(blocks - 1), kBlock);
  }
}

void AesIgeDecryptor::ContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);
}

// IGE decryption feeds every output block back into the next block's input, so blocks go
// through ECB one at a time; EVP_Cipher is the thinnest EVP entry point for that.
AesIgeDecryptor::AesIgeDecryptor(AesKeyView key, AesIvView iv) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || EVP_CipherInit_ex2(ctx_.get(), aes256_ecb(), key.data(), nullptr, 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
    throw_openssl_error("AES-256 key setup");
  }
  std::memcpy(prev_cipher_.data(), iv.data(), kBlock);
  std::memcpy(prev_plain_.data(), iv.data() + kBlock, kBlock);
}

// p[i] = D(c[i] ^ p[i-1]) ^ c[i-1]. Each ciphertext block is copied out before its plaintext
// is written, and the plaintext never lands behind the input still to be read.
void AesIgeDecryptor::decrypt_into(ByteView in, std::uint8_t* out) {
  check_length(in.size());
  // The chain is kept in locals during the loop (the members only between calls), so that it
  // can stay in registers around the opaque EVP call.
  std::uint8_t prev_cipher[kBlock], prev_plain[kBlock], encrypted[kBlock], mixed[kBlock];
  std::memcpy(prev_cipher, prev_cipher_.data(), kBlock);
  std::memcpy(prev_plain, prev_plain_.data(), kBlock);
  EVP_CIPHER_CTX* ctx = ctx_.get();
  for (std::size_t offset = 0; offset < in.size(); offset += kBlock) {
    std::uint8_t* block = out + offset;
    std::memcpy(encrypted, in.data() + offset, kBlock);
    xor_block(mixed, encrypted, prev_plain);
    if (EVP_Cipher(ctx, block, mixed, kBlock) <= 0) throw_openssl_error("AES-256 block");
    xor_block(block, block, prev_cipher);
    std::memcpy(prev_cipher, encrypted, kBlock);
    std::memcpy(prev_plain, block, kBlock);
  }
  std::memcpy(prev_cipher_.data(), prev_cipher, kBlock);
  std::memcpy(prev_plain_.data(), prev_plain, kBlock);
}

void aes_ige_decrypt_in_place(MutableByteView data, AesKeyView key, AesIvView iv) {
  AesIgeDecryptor(key, iv).decrypt_into(data, data.data());
}

Bytes aes_ige_encrypt(ByteView data, AesKeyView key, AesIvView iv) {
  Bytes out(data.begin(), data.end());
  aes_ige_encrypt_in_place(out, key, iv);
  return out;
}

Bytes aes_ige_decrypt(ByteView data, AesKeyView key, AesIvView iv) {
  Bytes out(data.begin(), data.end());
  aes_ige_decrypt_in_place(out, key, iv);
  return out;
}

}  // namespace mtproto::crypto
