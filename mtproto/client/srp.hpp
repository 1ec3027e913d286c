// The two-step-verification proof (SRP-2048 with the KDF of
// passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow), computed from the
// account.password the server sent and the password the user typed:
//   x = PH2(password, salt1, salt2), v = g^x, k = H(p | g), u = H(A | B),
//   S = (B - k v)^(a + u x), K = H(S),
//   M1 = H(H(p) xor H(g) | H(salt1) | H(salt2) | A | B | K),
// with g, A, B and S padded to 256 bytes wherever they are hashed. The server's p, g and B are
// checked as the security guidelines ask before anything is computed.
#pragma once

#include <cstdint>
#include <string_view>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::tl::api {
struct account_password;
}

namespace mtproto::client {

struct SrpProof {
  std::int64_t srp_id = 0;
  crypto::Bytes A;   // g^a, 256 bytes
  crypto::Bytes M1;  // 32 bytes
};

// The server's parameters, taken from account.password.
struct SrpParameters {
  crypto::Bytes salt1, salt2, p;
  std::int32_t g = 0;
  crypto::Bytes srp_B;
  std::int64_t srp_id = 0;
};

// Throws ClientError(password) when the account has no password or an algorithm we do not know.
SrpParameters srp_parameters_of(const tl::api::account_password& password);

// PH2 of the official page: the 32-byte password hash x.
crypto::Bytes srp_password_hash(std::string_view password, crypto::ByteView salt1,
                                crypto::ByteView salt2);

// The proof with a fresh random a.
SrpProof compute_srp_proof(const SrpParameters& params, std::string_view password);
// The same with a given secret a (256 bytes, big-endian); for checks with known numbers.
SrpProof compute_srp_proof(const SrpParameters& params, std::string_view password,
                           crypto::ByteView a);

}  // namespace mtproto::client
