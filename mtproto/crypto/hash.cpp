#include "mtproto/crypto/hash.hpp"

#include <openssl/evp.h>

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

// The digest of parts taken as one message.
template <class Stream>
auto digest(std::initializer_list<ByteView> parts) {
  Stream stream;
  for (ByteView part : parts) stream.update(part);
  return stream.finish();
}

}  // namespace

Sha1Digest sha1(ByteView data) {
  return digest<Sha1Stream>({data});
}
Sha1Digest sha1(std::initializer_list<ByteView> parts) {
  return digest<Sha1Stream>(parts);
}

Sha256Digest sha256(ByteView data) {
  return digest<Sha256Stream>({data});
}
Sha256Digest sha256(std::initializer_list<ByteView> parts) {
  return digest<Sha256Stream>(parts);
}

void DigestStream::ContextFree::operator()(evp_md_ctx_st* ctx) const noexcept {
  EVP_MD_CTX_free(ctx);
}

DigestStream::DigestStream(const evp_md_st* md) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1) {
    throw_openssl_error("digest init");
  }
}

void DigestStream::update(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    throw_openssl_error("digest update");
  }
}

void DigestStream::finish_into(std::span<std::uint8_t> out) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size()) {
    throw_openssl_error("digest final");
  }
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
