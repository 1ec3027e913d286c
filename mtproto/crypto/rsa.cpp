#include "mtproto/crypto/rsa.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/pkey.hpp"
#include "mtproto/crypto/random.hpp"

namespace mtproto::crypto {
namespace detail {

BigNum key_parameter(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    throw_openssl_error(std::string("reading key parameter ") + name);
  }
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(raw)));
  BN_bn2bin(raw, bytes.data());
  BN_clear_free(raw);
  return BigNum::from_bytes(bytes);
}

Pkey decode_pem_key(std::string_view pem, int selection, const std::string& what) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  if (!decoder) throw_openssl_error("setting up the PEM decoder");
  auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t length = pem.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 || raw == nullptr) {
    throw_openssl_error(what);
  }
  return Pkey(raw);
}

}  // namespace detail

namespace {

constexpr std::size_t kMaxPadData = 144;
constexpr std::size_t kPaddedBytes = 192;
constexpr std::size_t kMaxPemFile = 1 << 20;
// A broken random source could make RSA_PAD loop forever; a working one needs a handful of tries.
constexpr int kMaxTempKeyTries = 1000;

// TL `bytes`: a length prefix (1 byte, or 0xfe and 3 bytes), the data, zero padding to 4 bytes.
void append_tl_bytes(Bytes& out, ByteView data) {
  std::size_t start = out.size();
  if (data.size() <= 253) {
    out.push_back(static_cast<std::uint8_t>(data.size()));
  } else {
    out.push_back(254);
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
  }
  out.insert(out.end(), data.begin(), data.end());
  while ((out.size() - start) % 4 != 0) out.push_back(0);
}

struct PemBlock {
  std::string_view label;
  std::string_view text;  // from BEGIN through END line
};

std::vector<PemBlock> pem_blocks(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t label_start = pos + kBegin.size();
    std::size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos)
      throw CryptoError(CryptoErrorKind::invalid_input, "PEM: unterminated BEGIN line");
    std::string_view label = text.substr(label_start, label_end - label_start);
    std::string end_line = "-----END " + std::string(label) + "-----";
    std::size_t end = text.find(end_line, label_end);
    if (end == std::string_view::npos) {
      throw CryptoError(CryptoErrorKind::invalid_input,
                        "PEM: no END line for the " + std::string(label) + " block");
    }
    end += end_line.size();
    blocks.push_back({label, text.substr(pos, end - pos)});
    pos = end;
  }
  return blocks;
}

RsaPublicKey decode_public_key(const PemBlock& block, std::size_t number) {
  std::string where = "PEM block " + std::to_string(number);
  if (block.label != "RSA PUBLIC KEY" && block.label != "PUBLIC KEY") {
    throw CryptoError(CryptoErrorKind::invalid_input,
                      where + " is a " + std::string(block.label) + ", not an RSA public key");
  }
  const detail::Pkey key = detail::decode_pem_key(block.text, EVP_PKEY_PUBLIC_KEY,
                                                  where + ": decoding an RSA public key");
  try {
    return RsaPublicKey::from_components(detail::key_parameter(key.get(), OSSL_PKEY_PARAM_RSA_N),
                                         detail::key_parameter(key.get(), OSSL_PKEY_PARAM_RSA_E));
  } catch (const CryptoError& error) {
    throw CryptoError(error.kind(), where + ": " + error.what());
  }
}

}  // namespace

RsaPublicKey RsaPublicKey::from_components(const BigNum& n, const BigNum& e) {
  if (n.bit_count() != 2048) {
    throw CryptoError(
        CryptoErrorKind::invalid_input,
        "RSA key has a " + std::to_string(n.bit_count()) + "-bit modulus, MTProto needs 2048 bits");
  }
  if (e < BigNum::from_word(3) || e.mod_word(2) == 0 || e >= n) {
    throw CryptoError(CryptoErrorKind::invalid_input, "RSA key has an unusable public exponent");
  }
  return RsaPublicKey{n, e, rsa_fingerprint(n.to_bytes(), e.to_bytes())};
}

std::int64_t rsa_fingerprint(ByteView n, ByteView e) {
  Bytes serialized;
  append_tl_bytes(serialized, n);
  append_tl_bytes(serialized, e);
  Sha1Digest digest = sha1(serialized);
  return static_cast<std::int64_t>(load_le64(digest.data() + 12));
}

std::vector<RsaPublicKey> parse_rsa_public_keys(std::string_view pem_text) {
  std::vector<PemBlock> blocks = pem_blocks(pem_text);
  if (blocks.empty()) throw CryptoError(CryptoErrorKind::invalid_input, "PEM: no key found");
  std::vector<RsaPublicKey> keys;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    keys.push_back(decode_public_key(blocks[i], i + 1));
  return keys;
}

std::vector<RsaPublicKey> load_rsa_public_keys(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw CryptoError(CryptoErrorKind::key_file, "cannot open RSA key file " + path.string());
  std::string text;
  text.resize(kMaxPemFile + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad())
    throw CryptoError(CryptoErrorKind::key_file, "cannot read RSA key file " + path.string());
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxPemFile) {
    throw CryptoError(CryptoErrorKind::key_file,
                      "RSA key file " + path.string() + " is larger than 1 MiB");
  }
  try {
    return parse_rsa_public_keys(text);
  } catch (const CryptoError& error) {
    throw CryptoError(error.kind(), "RSA key file " + path.string() + ": " + error.what());
  }
}

Bytes rsa_pad_encrypt(const RsaPublicKey& key, ByteView data, const RandomSource& random) {
  if (data.size() > kMaxPadData) {
    throw CryptoError(
        CryptoErrorKind::invalid_input,
        "RSA_PAD: data of " + std::to_string(data.size()) + " bytes, at most 144 allowed");
  }
  auto fill = [&](MutableByteView out) { random ? random(out) : random_bytes(out); };

  // data_with_padding := data + random_padding_bytes, 192 bytes in all.
  Bytes data_with_padding(data.begin(), data.end());
  data_with_padding.resize(kPaddedBytes);
  fill(MutableByteView(data_with_padding).subspan(data.size()));
  // data_pad_reversed := BYTE_REVERSE(data_with_padding)
  Bytes data_pad_reversed(data_with_padding.rbegin(), data_with_padding.rend());

  for (int attempt = 0; attempt < kMaxTempKeyTries; ++attempt) {
    AesKey temp_key;
    fill(temp_key);
    // data_with_hash := data_pad_reversed + SHA256(temp_key + data_with_padding), 224 bytes.
    Bytes key_aes_encrypted(32);
    key_aes_encrypted.insert(key_aes_encrypted.end(), data_pad_reversed.begin(),
                             data_pad_reversed.end());
    Sha256Digest data_hash = sha256({temp_key, data_with_padding});
    key_aes_encrypted.insert(key_aes_encrypted.end(), data_hash.begin(), data_hash.end());
    // aes_encrypted := AES256_IGE(data_with_hash, temp_key, 0), in place after the key slot.
    MutableByteView aes_encrypted = MutableByteView(key_aes_encrypted).subspan(32);
    aes_ige_encrypt_in_place(aes_encrypted, temp_key, AesIv{});
    // temp_key_xor := temp_key XOR SHA256(aes_encrypted); key_aes_encrypted := temp_key_xor +
    // aes_encrypted, 256 bytes.
    Sha256Digest aes_hash = sha256(ByteView(aes_encrypted));
    for (std::size_t i = 0; i < 32; ++i) {
      key_aes_encrypted[i] = static_cast<std::uint8_t>(temp_key[i] ^ aes_hash[i]);
    }
    // Must be below the modulus as a big-endian number, otherwise draw a new temp_key.
    BigNum value = BigNum::from_bytes(key_aes_encrypted);
    if (value >= key.n) continue;
    return mod_exp(value, key.e, key.n).to_bytes(kModulusBytes);
  }
  throw CryptoError(CryptoErrorKind::invalid_input,
                    "RSA_PAD: no temp_key gave a value below the modulus");
}

}  // namespace mtproto::crypto
