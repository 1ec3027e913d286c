#include "mtproto/crypto/hash.hpp"

#include <openssl/evp.h>

#include <memory>

#include "mtproto/crypto/error.hpp"

namespace mtproto::crypto {
namespace {

// Fetched once: an explicit fetch saves OpenSSL 3 a provider lookup on every digest.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw_openssl_error(std::string("loading ") + name);
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

// The steps of a digest, shared by the one-shot functions and the streams.
void digest_init(EVP_MD_CTX* ctx, const EVP_MD* md) {
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    throw_openssl_error("digest init");
  }
}

void digest_update(EVP_MD_CTX* ctx, ByteView part) {
  if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) throw_openssl_error("digest update");
}

void digest_final(EVP_MD_CTX* ctx, std::span<std::uint8_t> out) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    throw_openssl_error("digest final");
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  digest_init(ctx.get(), md);
  for (ByteView part : parts) digest_update(ctx.get(), part);
  std::array<std::uint8_t, N> out{};
  digest_final(ctx.get(), out);
  return out;
}

}  // namespace

Sha1Digest sha1(ByteView data) {
  return digest<20>(sha1_md(), {data});
}
Sha1Digest sha1(std::initializer_list<ByteView> parts) {
  return digest<20>(sha1_md(), parts);
}

Sha256Digest sha256(ByteView data) {
  return digest<32>(sha256_md(), {data});
}
Sha256Digest sha256(std::initializer_list<ByteView> parts) {
  return digest<32>(sha256_md(), parts);
}

void DigestStream::ContextFree::operator()(evp_md_ctx_st* ctx) const noexcept {
  EVP_MD_CTX_free(ctx);
}

DigestStream::DigestStream(const evp_md_st* md) : ctx_(EVP_MD_CTX_new()) {
  digest_init(ctx_.get(), md);
}

void DigestStream::update(ByteView data) {
  digest_update(ctx_.get(), data);
}

void DigestStream::finish_into(std::span<std::uint8_t> out) {
  digest_final(ctx_.get(), out);
}

Sha1Stream::Sha1Stream() : DigestStream(sha1_md()) {}

Sha1Digest Sha1Stream::finish() {
  Sha1Digest out{};
  finish_into(out);
  return out;
}

Sha256Stream::Sha256Stream() : DigestStream(sha256_md()) {}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  finish_into(out);
  return out;
}

}  // namespace mtproto::crypto
