// Internal: ownership of OpenSSL key objects and reading BIGNUM parameters out of them, shared
// by the public and private RSA code. Not part of the library's interface.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "mtproto/crypto/bignum.hpp"

namespace mtproto::crypto::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One named BIGNUM parameter of a key (OSSL_PKEY_PARAM_RSA_N, ..._E).
BigNum key_parameter(const EVP_PKEY* key, const char* name);

// Decodes one PEM-encoded RSA key; `selection` is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
// Throws CryptoError naming `what` with OpenSSL's reason.
Pkey decode_pem_key(std::string_view pem, int selection, const std::string& what);

}  // namespace mtproto::crypto::detail
