// SHA-1 and SHA-256 digests, of one buffer or of several buffers taken as one concatenated
// message (MTProto hashes concatenations everywhere: nonces, key slices, padded plaintexts).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "mtproto/crypto/bytes.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX
struct evp_md_st;      // OpenSSL's EVP_MD

namespace mtproto::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(ByteView data);
Sha1Digest sha1(std::initializer_list<ByteView> parts);

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::initializer_list<ByteView> parts);

// A digest of a message fed in pieces: for inputs too large to hold at once (a file read a
// block at a time), or hashed a piece at a time while each piece is in the cache. CryptoError
// when OpenSSL fails.
class DigestStream {
 public:
  void update(ByteView data);

 protected:
  explicit DigestStream(const evp_md_st* md);
  void finish_into(std::span<std::uint8_t> out);

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> ctx_;
};

class Sha1Stream : public DigestStream {
 public:
  Sha1Stream();
  Sha1Digest finish();
};

class Sha256Stream : public DigestStream {
 public:
  Sha256Stream();
  Sha256Digest finish();
};

}  // namespace mtproto::crypto
