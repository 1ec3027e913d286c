// AES-256-IGE encryption throughput of mtproto::crypto beside OpenSSL on the same machine and
// in the same run: raw AES-256 (ECB over the whole buffer in one EVP call, blocks in parallel),
// CBC encryption (chained block by block, as IGE is), and OpenSSL's own IGE routine (the
// deprecated low-level API). IGE cannot beat raw ECB; the ratio says how close it gets.
// Our decryption, which has to go block by block, is printed for scale.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/random.hpp"

namespace {

using mtproto::crypto::Bytes;

// MB/s of `run` over a buffer of `size` bytes, repeated for at least half a second.
double throughput(std::size_t size, const std::function<void()>& run) {
  using clock = std::chrono::steady_clock;
  run();  // warm up
  std::size_t rounds = 0;
  const auto start = clock::now();
  auto elapsed = clock::duration::zero();
  do {
    run();
    ++rounds;
    elapsed = clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(500));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(size) * static_cast<double>(rounds) / seconds / 1e6;
}

void evp_encrypt(const char* cipher_name, const Bytes& key, const Bytes& iv, Bytes& data) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, cipher_name, nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int length = 0;
  if (!cipher || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data.data(), &length, data.data(),
                        static_cast<int>(data.size())) != 1) {
    throw std::runtime_error(std::string(cipher_name) + " failed");
  }
}

void measure(std::size_t size) {
  const Bytes key = mtproto::crypto::random_bytes(32);
  const Bytes iv = mtproto::crypto::random_bytes(32);
  mtproto::crypto::AesKey ige_key;
  mtproto::crypto::AesIv ige_iv;
  std::copy(key.begin(), key.end(), ige_key.begin());
  std::copy(iv.begin(), iv.end(), ige_iv.begin());
  Bytes data = mtproto::crypto::random_bytes(size);
  Bytes out(size);

  const double ecb = throughput(size, [&] { evp_encrypt("AES-256-ECB", key, iv, data); });
  const double cbc = throughput(size, [&] { evp_encrypt("AES-256-CBC", key, iv, data); });
  AES_KEY legacy_key;
  AES_set_encrypt_key(key.data(), 256, &legacy_key);
  const double openssl_ige = throughput(size, [&] {
    Bytes chain = iv;
    AES_ige_encrypt(data.data(), out.data(), size, &legacy_key, chain.data(), AES_ENCRYPT);
  });
  const double ours =
      throughput(size, [&] { mtproto::crypto::aes_ige_encrypt_in_place(data, ige_key, ige_iv); });
  const double ours_decrypt =
      throughput(size, [&] { mtproto::crypto::aes_ige_decrypt_in_place(data, ige_key, ige_iv); });

  std::printf("\nAES-256 encryption of %zu-byte buffers, MB/s (key set up per buffer)\n", size);
  std::printf("  %-56s %10.1f\n", "OpenSSL AES-256-ECB, one EVP call (raw block speed)", ecb);
  std::printf("  %-56s %10.1f\n", "OpenSSL AES-256-CBC encrypt (chained, like IGE)", cbc);
  std::printf("  %-56s %10.1f\n", "OpenSSL AES_ige_encrypt (deprecated low-level API)",
              openssl_ige);
  std::printf("  %-56s %10.1f\n", "mtproto aes_ige_encrypt (one CBC pass + XORs)", ours);
  std::printf("  %-56s %10.1f\n", "mtproto aes_ige_decrypt (ECB block by block), for scale",
              ours_decrypt);
  std::printf("  ratio mtproto IGE / raw ECB: %.2f   / CBC: %.2f   / OpenSSL IGE: %.2f\n",
              ours / ecb, ours / cbc, ours / openssl_ige);
}

}  // namespace

int main() {
  try {
    measure(1 << 20);  // large payloads: file parts, big dialog lists
    measure(1024);     // typical MTProto messages
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    return 1;
  }
}
