// SHA digests against the FIPS 180 "abc" vectors, and AES-256-IGE against OpenSSL's own IGE as
// Telethon drives it from /usr/bin/python3 (a separate implementation in a separate process).
#include <gtest/gtest.h>

#include <sstream>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace mtproto::crypto {
namespace {

using test::from_hex;
using test::to_hex;

ByteView text(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Hash, KnownVectorsAndConcatenation) {
  EXPECT_EQ(to_hex(sha1(text("abc"))), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(to_hex(sha256(text("abc"))),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // Several parts hash as their concatenation, including empty parts.
  EXPECT_EQ(sha1({text("a"), text(""), text("bc")}), sha1(text("abc")));
  EXPECT_EQ(sha256({text("ab"), text("c")}), sha256(text("abc")));
  // Fed in pieces, the streams give the digest of the whole.
  Sha1Stream stream;
  Sha256Stream stream256;
  for (const char* piece : {"a", "", "bc"}) {
    stream.update(text(piece));
    stream256.update(text(piece));
  }
  EXPECT_EQ(stream.finish(), sha1(text("abc")));
  EXPECT_EQ(stream256.finish(), sha256(text("abc")));
}

TEST(AesIge, RejectsLengthsThatAreNotWholeBlocks) {
  AesKey key{};
  AesIv iv{};
  for (std::size_t size : {1u, 15u, 17u, 33u}) {
    Bytes data(size);
    EXPECT_THROW(aes_ige_encrypt(data, key, iv), CryptoError) << size;
    EXPECT_THROW(aes_ige_decrypt(data, key, iv), CryptoError) << size;
  }
  EXPECT_TRUE(aes_ige_encrypt(Bytes{}, key, iv).empty());
}

// One decryptor carries the chain from piece to piece, also when each piece lands earlier in
// its own buffer than it was read from.
TEST(AesIge, DecryptionInPiecesEqualsDecryptionOfTheWhole) {
  const AesKey key = random_array<32>();
  const AesIv iv = random_array<32>();
  const Bytes plain = random_bytes(4096 + 64);
  const Bytes encrypted = aes_ige_encrypt(plain, key, iv);
  constexpr std::size_t kShift = 40;
  Bytes buffer(kShift);
  buffer.insert(buffer.end(), encrypted.begin(), encrypted.end());
  AesIgeDecryptor decryptor(key, iv);
  std::size_t done = 0;
  for (std::size_t size : {16u, 48u, 4096u - 16u, 0u, 16u}) {
    decryptor.decrypt_into(ByteView(buffer).subspan(kShift + done, size), buffer.data() + done);
    done += size;
  }
  ASSERT_EQ(done, plain.size());
  buffer.resize(done);
  EXPECT_EQ(buffer, plain);
  EXPECT_THROW(decryptor.decrypt_into(ByteView(plain).first(8), buffer.data()), CryptoError);
}

TEST(AesIge, AgreesWithTelethonInBothDirections) {
  REQUIRE_TELETHON();
  // Each input line: key iv data (hex). Each output line: encryption, decryption (hex).
  const std::string script = R"(
import sys
from telethon.crypto import AES
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    key, iv, data = (bytes.fromhex(x) for x in line.split())
    print(AES.encrypt_ige(data, key, iv).hex(), AES.decrypt_ige(data, key, iv).hex())
)";
  struct Case {
    AesKey key;
    AesIv iv;
    Bytes data;
  };
  std::vector<Case> cases;
  std::ostringstream input;
  for (std::size_t size : {16u, 32u, 48u, 1024u, 65536u + 16u}) {
    Case c{random_array<32>(), random_array<32>(), random_bytes(size)};
    input << to_hex(c.key) << ' ' << to_hex(c.iv) << ' ' << to_hex(c.data) << '\n';
    cases.push_back(std::move(c));
  }
  test::ChildResult result = test::run_python(script, input.str());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::istringstream output(result.output);
  for (const Case& c : cases) {
    std::string encrypted, decrypted;
    ASSERT_TRUE(output >> encrypted >> decrypted);
    EXPECT_EQ(to_hex(aes_ige_encrypt(c.data, c.key, c.iv)), to_hex(from_hex(encrypted)))
        << c.data.size();
    EXPECT_EQ(to_hex(aes_ige_decrypt(c.data, c.key, c.iv)), to_hex(from_hex(decrypted)))
        << c.data.size();
    EXPECT_EQ(aes_ige_decrypt(aes_ige_encrypt(c.data, c.key, c.iv), c.key, c.iv), c.data);
  }
}

}  // namespace
}  // namespace mtproto::crypto
