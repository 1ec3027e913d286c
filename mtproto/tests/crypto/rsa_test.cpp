// Server RSA keys: PEM files, fingerprints (also as Telethon computes them), RSA_PAD exactly as
// documented, and the server-side decryption of both schemes.
#include "mtproto/crypto/rsa.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/crypto/rsa_private.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace mtproto::crypto {
namespace {

using test::to_hex;

// Generating RSA keys takes a while; the tests share two.
const RsaPrivateKey& server_key() {
  // The static is built on the first call and lives until the process ends, so later calls return
  // a reference to the same key and compare equal.
  static const RsaPrivateKey key = RsaPrivateKey::generate();
  return key;
}
const RsaPrivateKey& other_key() {
  static const RsaPrivateKey key = RsaPrivateKey::generate();
  return key;
}

// Writes the key through an in-memory BIO, in the SubjectPublicKeyInfo form unless private_key is
// set. The result is a copy, because the BIO frees its buffer when the function returns.
std::string write_pem(EVP_PKEY* key, bool private_key = false) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  int ok = private_key
               ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  // The buffer is not NUL-terminated, so the pointer is only usable together with this size.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") form of one of our keys.
std::string spki_pem(const RsaPrivateKey& key) {
  std::string pem = key.private_key_pem();
  // A length of -1 makes OpenSSL measure the NUL-terminated string. The BIO reads pem in place
  // without copying it, so pem has to stay alive until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), -1), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  return write_pem(pkey.get());
}

TEST(RsaKeys, ReadsSeveralKeysInBothPemForms) {
  // A line of prose comes first, so the parser also has to skip text outside the PEM blocks.
  const std::string text = "Keys of the test data centre\n" + server_key().public_key_pem() + "\n" +
                           spki_pem(other_key());
  // These two asserts check the input itself. The second cannot be satisfied by the first key,
  // since "RSA" stands between BEGIN and PUBLIC in its header.
  ASSERT_NE(text.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  ASSERT_NE(text.find("BEGIN PUBLIC KEY"), std::string::npos);

  auto path = std::filesystem::temp_directory_path() / "mtproto_rsa_keys_test.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << text;
  std::vector<RsaPublicKey> keys = load_rsa_public_keys(path);
  std::filesystem::remove(path);

  // The keys must come back in file order, which the index checks below rely on.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].n, server_key().public_key().n);
  EXPECT_EQ(keys[0].fingerprint, server_key().public_key().fingerprint);
  EXPECT_EQ(keys[1].n, other_key().public_key().n);
  EXPECT_NE(keys[0].fingerprint, keys[1].fingerprint);
}

TEST(RsaKeys, RefusesWhatIsNotA2048BitRsaPublicKey) {
  // Two well-formed public keys that must still be refused: one has the wrong algorithm, the other
  // is RSA but only 1024 bits long.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> small(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::string good = server_key().public_key_pem();
  std::string broken = good;
  // Overwrites eight characters at the start of the base64 body with ones outside the base64
  // alphabet. The BEGIN and END lines stay intact, so the failure has to come from decoding the
  // body.
  broken.replace(broken.find("MII"), 8, "!!!!!!!!");
  const std::string cases[] = {
      "",
      "no key in here",
      good.substr(0, good.size() / 2),  // no END line
      broken,
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      write_pem(ec.get()),
      write_pem(small.get()),
      good + write_pem(ec.get()),  // one bad key spoils the file
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(parse_rsa_public_keys(text), CryptoError) << text;
  }
  try {
    // An unreadable file must be reported as a CryptoError whose text names the path; FAIL() is
    // reached only if nothing is thrown.
    load_rsa_public_keys("/nonexistent/keys.pem");
    FAIL();
  } catch (const CryptoError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/keys.pem"), std::string::npos);
  }
}

TEST(RsaKeys, FingerprintAgreesWithTelethon) {
  REQUIRE_TELETHON();
  const std::string script = R"(
import sys
from telethon.crypto import rsa
key = rsa.rsa.PublicKey.load_pkcs1(sys.stdin.read().encode())
print(rsa._compute_fingerprint(key))
)";
  // The script gets the PEM on standard input and prints the fingerprint in decimal. The exit code
  // is asserted first, because the output of a failed run would not parse as a number.
  for (const RsaPrivateKey* key : {&server_key(), &other_key()}) {
    test::ChildResult result = test::run_python(script, key->public_key_pem());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(std::stoll(result.output), key->public_key().fingerprint);
  }
}

TEST(RsaPad, FollowsTheDocumentedSteps) {
  // Record the random draws (the padding, then every temp_key tried while
  // key_aes_encrypted >= n), so every step can be undone by hand below.
  std::vector<Bytes> draws;
  // Passes real random bytes through and keeps a copy of each draw in order.
  RandomSource recorded = [&](MutableByteView out) {
    random_bytes(out);
    draws.emplace_back(out.begin(), out.end());
  };
  const Bytes data = random_bytes(100);
  const Bytes encrypted = rsa_pad_encrypt(server_key().public_key(), data, recorded);
  ASSERT_EQ(encrypted.size(), 256u);
  // At least one padding draw and one temp_key draw are needed, otherwise front() and back() would
  // be the same entry.
  ASSERT_GE(draws.size(), 2u);
  const Bytes& padding = draws.front();
  // Data is padded to 192 bytes, so 100 bytes of data leave 92 bytes of padding.
  ASSERT_EQ(padding.size(), 92u);
  // The last draw is the temp_key that was accepted; any between it and the padding were rejected
  // tries.
  const Bytes& temp_key = draws.back();

  // Undoing RSA gives 256 bytes: a 32-byte masked temp_key, then 224 bytes of AES output, which
  // are 192 bytes of data with padding and a 32-byte hash.
  Bytes key_aes_encrypted = server_key().decrypt_raw(encrypted);
  ByteView aes_encrypted = ByteView(key_aes_encrypted).subspan(32);
  Sha256Digest aes_hash = sha256(aes_encrypted);
  Bytes recovered_key(32);
  for (int i = 0; i < 32; ++i) recovered_key[i] = key_aes_encrypted[i] ^ aes_hash[i];
  EXPECT_EQ(recovered_key, temp_key);  // temp_key_xor = temp_key XOR SHA256(aes_encrypted)

  AesKey aes_key;
  std::copy(temp_key.begin(), temp_key.end(), aes_key.begin());
  Bytes data_with_hash = aes_ige_decrypt(aes_encrypted, aes_key, AesIv{});  // zero IV
  Bytes data_with_padding = data;
  data_with_padding.insert(data_with_padding.end(), padding.begin(), padding.end());
  // The padded data is encrypted in reverse byte order, while the hash below is taken over
  // temp_key and the unreversed bytes.
  Bytes reversed(data_with_padding.rbegin(), data_with_padding.rend());
  EXPECT_EQ(Bytes(data_with_hash.begin(), data_with_hash.begin() + 192), reversed);
  Sha256Digest inner_hash = sha256({temp_key, data_with_padding});
  EXPECT_EQ(Bytes(data_with_hash.begin() + 192, data_with_hash.end()),
            Bytes(inner_hash.begin(), inner_hash.end()));
}

TEST(RsaPad, RoundTripsThroughTheServerSide) {
  const RsaPublicKey public_key = server_key().public_key();
  // Enough runs that some hit the retry for key_aes_encrypted >= n.
  for (std::size_t size : {0u, 1u, 100u, 144u, 144u, 144u, 60u, 60u, 60u, 60u}) {
    const Bytes data = random_bytes(size);
    const Bytes encrypted = rsa_pad_encrypt(public_key, data);
    auto data_with_padding = rsa_pad_decrypt(server_key(), encrypted);
    // Decryption returns the data with its padding and no length, so only the first data.size()
    // bytes can be compared.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), data_with_padding.begin())) << size;
  }
  // One byte over the limit of 144 must be refused.
  EXPECT_THROW(rsa_pad_encrypt(public_key, Bytes(145)), CryptoError);
}

TEST(RsaPad, ServerRefusesTamperedOrForeignData) {
  Bytes encrypted = rsa_pad_encrypt(server_key().public_key(), random_bytes(144));
  Bytes tampered = encrypted;
  // One flipped bit changes the whole RSA result, so the hash inside no longer matches.
  tampered[200] ^= 0x01;
  EXPECT_THROW(rsa_pad_decrypt(server_key(), tampered), CryptoError);
  EXPECT_THROW(rsa_pad_decrypt(other_key(), encrypted), CryptoError);
}

TEST(RsaLegacy, DecryptsABlockBuiltTheOldWay) {
  // SHA1(data) + data + random padding to 255 bytes, raised to e modulo n.
  const Bytes data = random_bytes(96);
  Sha1Digest hash = sha1(data);
  Bytes block(hash.begin(), hash.end());
  block.insert(block.end(), data.begin(), data.end());
  // 20 bytes of hash and 96 of data leave 139 bytes of padding. At 255 bytes the block is always
  // smaller than the 2048-bit modulus.
  Bytes padding = random_bytes(255 - block.size());
  block.insert(block.end(), padding.begin(), padding.end());
  const RsaPublicKey key = server_key().public_key();
  // The result is written at the full 256 bytes, even when the number itself is shorter.
  Bytes encrypted = mod_exp(BigNum::from_bytes(block), key.e, key.n).to_bytes(256);

  Sha1PrefixedBlock decrypted = rsa_legacy_decrypt(server_key(), encrypted);
  EXPECT_EQ(to_hex(decrypted.data(96, 235)), to_hex(data));
  // The hash covers all 96 bytes, so asking for 92 must throw.
  EXPECT_THROW(decrypted.data(92, 235), CryptoError);
}

TEST(RsaLegacy, DecryptsWhatTelethonSends) {
  REQUIRE_TELETHON();
  // Standard input holds the data as hex on the first line and the PEM after it. The split stops
  // at the first newline because the PEM has newlines of its own.
  const std::string script = R"(
import sys
from telethon.crypto import rsa
data_hex, pem = sys.stdin.read().split('\n', 1)
key = rsa.rsa.PublicKey.load_pkcs1(pem.encode())
rsa.add_key(pem.encode(), old=False)
print(rsa.encrypt(rsa._compute_fingerprint(key), bytes.fromhex(data_hex)).hex())
)";
  const Bytes data = random_bytes(84);  // the size of Telethon's p_q_inner_data
  test::ChildResult result =
      test::run_python(script, to_hex(data) + "\n" + server_key().public_key_pem());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Sha1PrefixedBlock decrypted = rsa_legacy_decrypt(server_key(), test::from_hex(result.output));
  EXPECT_EQ(to_hex(decrypted.data(data.size(), 255)), to_hex(data));
}

}  // namespace
}  // namespace mtproto::crypto
