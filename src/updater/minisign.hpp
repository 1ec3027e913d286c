#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

// Detached signatures in the minisign format, checked with Ed25519. The maker signs each
// release executable with the secret key; the program carries the public key and checks both
// the signature of the file and the global signature that binds the trusted comment to it.
namespace sorvanel::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// Why a key or a signature was refused, or why a file does not match its signature.
class VerifyError : public Error {
 public:
  using Error::Error;
};

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // the file's BLAKE2b-512 digest was signed, not the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The base64 text of a public key (the second line of a minisign.pub file).
PublicKey parse_public_key(std::string_view base64);

// The four lines of a .minisig file: untrusted comment, signature, trusted comment, global
// signature. Lines may end in "\r\n"; nothing may follow the fourth line but a line break.
Signature parse_signature(std::string_view text);

// Throws VerifyError unless `signature` was made by `key` over the bytes of `file` and its
// trusted comment carries a valid global signature. A file signed without prehashing is read
// whole and may be at most `max_unhashed_bytes` long.
void verify_file(const PublicKey& key, const Signature& signature,
                 const std::filesystem::path& file, std::uint64_t max_unhashed_bytes = 64ull << 20);

// The key id as minisign shows it: upper-case hex digits without leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace sorvanel::minisign
