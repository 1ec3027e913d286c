#include "mtproto/client/srp.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "mtproto/client/error.hpp"
#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {
namespace {

using crypto::BigNum;
using crypto::Bytes;
using crypto::ByteView;

constexpr std::size_t kWidth = 256;  // 2048 bits
constexpr int kPbkdf2Iterations = 100000;

Bytes digest(std::initializer_list<ByteView> parts) {
  const auto d = crypto::sha256(parts);
  return Bytes(d.begin(), d.end());
}

// SH(data, salt) = H(salt | data | salt)
Bytes salted(ByteView data, ByteView salt) {
  return digest({salt, data, salt});
}

Bytes padded(const BigNum& n) {
  return n.to_bytes(kWidth);
}

struct BnCtx {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), &BN_CTX_free};
  BnCtx() {
    if (!ctx) throw crypto::CryptoError("BN_CTX_new failed");
  }
};

BigNum mod_mul(const BigNum& a, const BigNum& b, const BigNum& m) {
  BnCtx c;
  BigNum r;
  if (BN_mod_mul(r.get(), a.get(), b.get(), m.get(), c.ctx.get()) != 1) {
    throw crypto::CryptoError("BN_mod_mul failed");
  }
  return r;
}

// (a - b) mod m, non-negative.
BigNum mod_sub(const BigNum& a, const BigNum& b, const BigNum& m) {
  BnCtx c;
  BigNum r;
  if (BN_mod_sub(r.get(), a.get(), b.get(), m.get(), c.ctx.get()) != 1) {
    throw crypto::CryptoError("BN_mod_sub failed");
  }
  return r;
}

BigNum mul(const BigNum& a, const BigNum& b) {
  BnCtx c;
  BigNum r;
  if (BN_mul(r.get(), a.get(), b.get(), c.ctx.get()) != 1) {
    throw crypto::CryptoError("BN_mul failed");
  }
  return r;
}

}  // namespace

SrpParameters srp_parameters_of(const tl::api::account_password& password) {
  using Algo = tl::api::passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow;
  if (!password.has_password) {
    throw ClientError(ClientErrorKind::password,
                      "the account has no two-step-verification password");
  }
  const auto* algo = tl::as<Algo>(password.current_algo);
  if (algo == nullptr) {
    throw ClientError(ClientErrorKind::password, "unsupported two-step-verification algorithm");
  }
  if (!password.srp_B || !password.srp_id) {
    throw ClientError(ClientErrorKind::password, "the server sent no SRP parameters");
  }
  return SrpParameters{algo->salt1, algo->salt2,     algo->p,
                       algo->g,     *password.srp_B, *password.srp_id};
}

Bytes srp_password_hash(std::string_view password, ByteView salt1, ByteView salt2) {
  const ByteView text(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  const Bytes ph1 = salted(salted(text, salt1), salt2);
  Bytes stretched(64);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ph1.data()), static_cast<int>(ph1.size()),
                        salt1.data(), static_cast<int>(salt1.size()), kPbkdf2Iterations,
                        EVP_sha512(), static_cast<int>(stretched.size()), stretched.data()) != 1) {
    throw crypto::CryptoError("PBKDF2 failed");
  }
  return salted(stretched, salt2);
}

SrpProof compute_srp_proof(const SrpParameters& params, std::string_view password) {
  // A must lie in the safe range and u must not be zero; both fail with negligible
  // probability, so a few draws are plenty.
  for (int attempt = 0;; ++attempt) {
    const Bytes a = crypto::random_bytes(kWidth);
    try {
      return compute_srp_proof(params, password, a);
    } catch (const crypto::CryptoError&) {
      if (attempt >= 4) throw;
    }
  }
}

SrpProof compute_srp_proof(const SrpParameters& params, std::string_view password,
                           ByteView a_bytes) {
  try {
    crypto::check_dh_params(params.g, params.p);
    crypto::check_dh_public_value(params.srp_B, params.p);
  } catch (const crypto::CryptoError& e) {
    throw ClientError(
        ClientErrorKind::password,
        std::string("the server's two-step-verification parameters are unsafe: ") + e.what());
  }
  const BigNum p = BigNum::from_bytes(params.p);
  const BigNum g = BigNum::from_word(static_cast<std::uint64_t>(params.g));
  const BigNum B = BigNum::from_bytes(params.srp_B);
  const Bytes p_bytes = padded(p);
  const Bytes g_bytes = padded(g);
  const Bytes B_bytes = padded(B);

  const BigNum x = BigNum::from_bytes(srp_password_hash(password, params.salt1, params.salt2));
  const BigNum v = crypto::mod_exp(g, x, p);
  const BigNum k = BigNum::from_bytes(digest({p_bytes, g_bytes}));

  const BigNum a = BigNum::from_bytes(a_bytes);
  const BigNum A = crypto::mod_exp_secret(g, a, p);
  const Bytes A_bytes = padded(A);
  crypto::check_dh_public_value(A_bytes, params.p);
  const BigNum u = BigNum::from_bytes(digest({A_bytes, B_bytes}));
  if (u.is_zero()) throw crypto::CryptoError("SRP: u is zero");

  const BigNum t = mod_sub(B, mod_mul(k, v, p), p);
  crypto::check_dh_public_value(padded(t), params.p);
  const BigNum S = crypto::mod_exp_secret(t, a + mul(u, x), p);
  const Bytes K = digest({padded(S)});

  Bytes p_hash = digest({p_bytes});
  const Bytes g_hash = digest({g_bytes});
  for (std::size_t i = 0; i < p_hash.size(); ++i) p_hash[i] ^= g_hash[i];
  SrpProof proof;
  proof.srp_id = params.srp_id;
  proof.M1 = digest({p_hash, digest({params.salt1}), digest({params.salt2}), A_bytes, B_bytes, K});
  proof.A = A_bytes;
  return proof;
}

}  // namespace mtproto::client
