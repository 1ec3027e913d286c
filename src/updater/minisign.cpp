#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace sorvanel::minisign {
namespace {

// Two-byte algorithm tags at the start of keys and signatures.
constexpr std::string_view ed25519_tag = "Ed";        // the file itself is signed
constexpr std::string_view prehashed_tag = "ED";      // its BLAKE2b-512 digest is signed
constexpr std::size_t max_signature_text = 8 * 1024;  // minisign's comments stay well below
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding: nothing but the alphabet, "=" only at the end.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (s.back() == '=') padding = s[s.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < s.size() - padding; ++i) {
    const int v = base64_value(s[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
    }
  }
  if (padding == 2) {
    if ((bits & 0xf) != 0) return std::nullopt;  // unused bits must be zero
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (padding == 1) {
    if ((bits & 0x3) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from,
               std::size_t offset) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

// The next line of `text` without its "\n" or "\r\n"; `text` moves past it.
std::optional<std::string_view> take_line(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                    const std::uint8_t* message, std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  if (!pkey) throw VerifyError("the public key is not a valid Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    throw VerifyError("cannot set up an Ed25519 verification");
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, size) == 1;
}

std::ifstream open_for_reading(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw os_error("cannot open \"" + file.string() + "\"", errno);
  return in;
}

std::vector<std::uint8_t> blake2b_512(const std::filesystem::path& file) {
  std::ifstream in = open_for_reading(file);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    throw VerifyError("cannot set up a BLAKE2b-512 digest");
  }
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      throw VerifyError("BLAKE2b-512 digest failed");
    }
  }
  if (in.bad()) throw os_error("cannot read \"" + file.string() + "\"", errno);
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 64) {
    throw VerifyError("BLAKE2b-512 digest failed");
  }
  digest.resize(size);
  return digest;
}

std::vector<std::uint8_t> whole_file(const std::filesystem::path& file, std::uint64_t limit) {
  std::ifstream in = open_for_reading(file);
  std::vector<std::uint8_t> bytes;
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (bytes.size() + n > limit) {
      throw VerifyError("the file is larger than " + std::to_string(limit) +
                        " bytes, too large for a signature without prehashing");
    }
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (in.bad()) throw os_error("cannot read \"" + file.string() + "\"", errno);
  return bytes;
}

}  // namespace

PublicKey parse_public_key(std::string_view base64) {
  const auto bytes = decode_base64(base64);
  if (!bytes) throw VerifyError("the public key is not base64");
  if (bytes->size() != 42) {
    throw VerifyError("the public key has " + std::to_string(bytes->size()) +
                      " bytes instead of 42");
  }
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != ed25519_tag) {
    throw VerifyError("the public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Signature parse_signature(std::string_view text) {
  if (text.size() > max_signature_text) {
    throw VerifyError("the signature file is larger than " + std::to_string(max_signature_text) +
                      " bytes");
  }
  const auto untrusted = take_line(text);
  const auto signature_line = take_line(text);
  const auto trusted = take_line(text);
  const auto global_line = take_line(text);
  if (!global_line || !text.empty()) {
    throw VerifyError("the signature file does not have the four lines of a minisign signature");
  }
  if (!untrusted->starts_with(untrusted_prefix)) {
    throw VerifyError("the signature file does not start with an untrusted comment");
  }
  if (!trusted->starts_with(trusted_prefix)) {
    throw VerifyError("the signature file has no trusted comment on its third line");
  }

  Signature sig;
  const auto bytes = decode_base64(*signature_line);
  if (!bytes || bytes->size() != 74) throw VerifyError("the signature line is malformed");
  const std::string_view tag(reinterpret_cast<const char*>(bytes->data()), 2);
  if (tag == prehashed_tag) {
    sig.prehashed = true;
  } else if (tag != ed25519_tag) {
    throw VerifyError("the signature uses an unknown algorithm");
  }
  copy_into(sig.key_id, *bytes, 2);
  copy_into(sig.signature, *bytes, 10);

  sig.trusted_comment = std::string(trusted->substr(trusted_prefix.size()));
  const auto global = decode_base64(*global_line);
  if (!global || global->size() != 64) throw VerifyError("the global signature is malformed");
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

void verify_file(const PublicKey& key, const Signature& signature,
                 const std::filesystem::path& file, std::uint64_t max_unhashed_bytes) {
  if (signature.key_id != key.key_id) {
    throw VerifyError("the signature was made with key " + key_id_text(signature.key_id) +
                      ", not with the trusted key " + key_id_text(key.key_id));
  }
  const std::vector<std::uint8_t> message =
      signature.prehashed ? blake2b_512(file) : whole_file(file, max_unhashed_bytes);
  if (!ed25519_verify(key, signature.signature, message.data(), message.size())) {
    throw VerifyError("the signature does not match the file");
  }
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature, global_message.data(),
                      global_message.size())) {
    throw VerifyError("the global signature does not match the trusted comment");
  }
}

std::string key_id_text(const KeyId& id) {
  // minisign reads the eight bytes as a little-endian number.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xf];
  }
  // minisign prints the number without leading zeros.
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace sorvanel::minisign
