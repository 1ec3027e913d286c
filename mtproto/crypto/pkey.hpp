// Internal: ownership of OpenSSL key objects and reading BIGNUM parameters out of them, shared
// by the public and private RSA code. Not part of the library's interface.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "mtproto/crypto/bignum.hpp"

namespace mtproto::crypto::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One named BIGNUM parameter of a key (OSSL_PKEY_PARAM_RSA_N, ..._E).
BigNum key_parameter(const EVP_PKEY* key, const char* name);

}  // namespace mtproto::crypto::detail
