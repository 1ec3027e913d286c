// MTProto 2.0 message encryption: both directions against Telethon's implementation, and the
// decryption checks of the security guidelines.
#include "mtproto/crypto/message.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace mtproto::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// A new key for each call, so the tests do not depend on one fixed key.
AuthKey random_auth_key() {
  return AuthKey::from_bytes(random_bytes(256));
}

// Encrypts a raw plaintext as-is (no checks), to build packets our encryptor would refuse.
Bytes seal(const AuthKey& key, Direction direction, Bytes plaintext) {
  // The message key is computed over the whole plaintext, padding included, and must come first:
  // the AES keys derive from it, and the encryption then overwrites the plaintext. The packet is 8
  // bytes of key id, 16 of message key and then the encrypted data, which therefore starts at byte
  // 24. Callers pass whole 16-byte blocks.
  MsgKey msg_key = compute_msg_key(key, direction, plaintext);
  MessageKeys keys = derive_message_keys(key, direction, msg_key);
  aes_ige_encrypt_in_place(plaintext, keys.key, keys.iv);
  Bytes packet(8);
  store_le64(packet.data(), static_cast<std::uint64_t>(key.id()));
  packet.insert(packet.end(), msg_key.begin(), msg_key.end());
  packet.insert(packet.end(), plaintext.begin(), plaintext.end());
  return packet;
}

// pong#347773c5 msg_id:long ping_id:long
Bytes pong(std::int64_t msg_id, std::int64_t ping_id) {
  // 4 bytes of constructor number and two 8-byte values make 20, which puts the fields at 0, 4 and
  // 12.
  Bytes body(20);
  store_le32(body.data(), 0x347773c5);
  store_le64(body.data() + 4, static_cast<std::uint64_t>(msg_id));
  store_le64(body.data() + 12, static_cast<std::uint64_t>(ping_id));
  return body;
}

TEST(MessageCrypto, RoundTripsInBothDirections) {
  const AuthKey key = random_auth_key();
  const MessageHeader header{0x1122334455667788, -42, 0x5F00000000000004, 7};
  for (Direction direction : {Direction::client_to_server, Direction::server_to_client}) {
    // The sizes are multiples of 4, as the encryptor demands; the 5 bytes at the end of the test
    // are refused for that reason.
    for (std::size_t size : {0u, 4u, 20u, 1024u, 100000u}) {
      const Bytes body = random_bytes(size);
      const Bytes packet = encrypt_message(key, direction, header, body);
      EXPECT_EQ((packet.size() - 24) % 16, 0u);
      // Takes off the 24 bytes in front of the encrypted data and the 32-byte header inside it. A
      // body of 4 needs at least 12 bytes of padding, as 32 + 4 + 12 is 48, while an empty one
      // needs 16. Were the packet too short, the unsigned result would wrap to a huge number and
      // fail the upper bound.
      const std::size_t padding = packet.size() - 24 - 32 - size;
      EXPECT_GE(padding, 12u);
      EXPECT_LE(padding, 1024u);
      DecryptedMessage message = decrypt_message(key, direction, packet);
      EXPECT_EQ(message.header.salt, header.salt);
      EXPECT_EQ(message.header.session_id, header.session_id);
      EXPECT_EQ(message.header.msg_id, header.msg_id);
      EXPECT_EQ(message.header.seq_no, header.seq_no);
      EXPECT_EQ(message.body, body);
    }
  }
  EXPECT_THROW(encrypt_message(key, Direction::client_to_server, header, Bytes(5)), CryptoError);
}

TEST(MessageCrypto, RefusesTamperedPackets) {
  const AuthKey key = random_auth_key();
  const Bytes packet =
      encrypt_message(key, Direction::server_to_client, {1, 2, 3, 4}, random_bytes(64));
  // Changes a single bit in a copy, so each case differs from the good packet in one place only.
  // Even a bit in the padding must be noticed, because the message key covers the padding too.
  auto flipped = [&](std::size_t index) {
    Bytes copy = packet;
    copy[index] ^= 0x01;
    return copy;
  };
  const Bytes cases[] = {
      flipped(0),                                  // auth_key_id
      flipped(8),                                  // msg_key
      flipped(24),                                 // first encrypted block
      flipped(packet.size() - 1),                  // padding
      Bytes(packet.begin(), packet.end() - 16),    // one block short
      Bytes(packet.begin(), packet.end() - 1),     // not whole blocks
      Bytes(packet.begin(), packet.begin() + 40),  // shorter than any message
  };
  for (const Bytes& bad : cases) {
    EXPECT_THROW(decrypt_message(key, Direction::server_to_client, bad), CryptoError);
  }
  // Right key, wrong direction; or another key altogether.
  EXPECT_THROW(decrypt_message(key, Direction::client_to_server, packet), CryptoError);
  // A different key already shows in the first 8 bytes. In the check before this one the key id
  // matches, and the refusal has to come from the message key, which depends on the direction.
  EXPECT_THROW(decrypt_message(random_auth_key(), Direction::server_to_client, packet),
               CryptoError);
}

TEST(MessageCrypto, ChecksMessageDataLengthAndPadding) {
  const AuthKey key = random_auth_key();
  struct Case {
    std::size_t plaintext_size;  // header (32) + data + padding
    std::uint32_t length;        // message_data_length field
    bool accepted;
  };
  // The padding is the plaintext size less 32 and the length: 48 - 32 - 4 is 12, the least
  // allowed, and 1072 - 32 - 16 is 1024, the most. Length 18 would leave 14, which is in range, so
  // only the division by 4 refuses it. For 0xFFFFFFFC a sum in 32 bits would wrap, 32 + 0xFFFFFFFC
  // giving 28, and seem to fit.
  const Case cases[] = {
      {48, 4, true},                // padding 12
      {48, 8, false},               // padding 8
      {32 + 16 + 1024, 16, true},   // padding 1024
      {32 + 16 + 1024, 12, false},  // padding 1028
      {64, 18, false},              // not divisible by 4
      {64, 36, false},              // longer than the plaintext
      {64, 0xFFFFFFFC, false},      // far past the end
  };
  for (const Case& c : cases) {
    Bytes plaintext = random_bytes(c.plaintext_size);
    // The length follows salt, session id and msg_id of 8 bytes each and seq_no of 4, hence offset
    // 28. It is written before sealing, so the message key matches and only the length rules can
    // refuse the packet.
    store_le32(plaintext.data() + 28, c.length);
    const Bytes packet = seal(key, Direction::client_to_server, plaintext);
    if (c.accepted) {
      EXPECT_EQ(decrypt_message(key, Direction::client_to_server, packet).body.size(), c.length);
    } else {
      EXPECT_THROW(decrypt_message(key, Direction::client_to_server, packet), CryptoError)
          << c.length;
    }
  }
}

// Reads words from stdin: the mode, the key in hex, then salt, session id, msg_id, seq_no and body
// to encrypt, or session id and packet to decrypt. The struct holds just msg_id, seq_no and
// length, because Telethon puts the salt and session id in front itself.
const char* kTelethonScript = R"(
import sys, struct, logging, collections
from telethon.crypto import AuthKey
from telethon.network.mtprotostate import MTProtoState
args = sys.stdin.read().split()
state = MTProtoState(AuthKey(bytes.fromhex(args[1])), collections.defaultdict(logging.getLogger))
if args[0] == 'encrypt':
    state.salt, state.id, msg_id, seq_no = (int(x) for x in args[2:6])
    body = bytes.fromhex(args[6])
    print(state.encrypt_message_data(struct.pack('<qii', msg_id, seq_no, len(body)) + body).hex())
else:
    state.id = int(args[2])
    message = state.decrypt_message_data(bytes.fromhex(args[3]))
    print(message.msg_id, message.seq_no, type(message.obj).__name__, message.obj.msg_id,
          message.obj.ping_id)
)";

TEST(MessageCrypto, ClientMessagesFromTelethonDecrypt) {
  REQUIRE_TELETHON();
  const AuthKey key = random_auth_key();
  const Bytes body = random_bytes(100);
  std::ostringstream input;
  // The order must match the unpacking in the script. The brackets are needed, since without them
  // the shift would be taken as another output operator.
  input << "encrypt " << to_hex(key.bytes()) << " -123456789 987654321 " << (1ll << 40 | 4) << " 3 "
        << to_hex(body);
  test::ChildResult result = test::run_python(kTelethonScript, input.str());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The script's print ends with a newline, so from_hex has to cope with it.
  DecryptedMessage message =
      decrypt_message(key, Direction::client_to_server, from_hex(result.output));
  EXPECT_EQ(message.header.salt, -123456789);
  EXPECT_EQ(message.header.session_id, 987654321);
  EXPECT_EQ(message.header.msg_id, 1ll << 40 | 4);
  EXPECT_EQ(message.header.seq_no, 3);
  EXPECT_EQ(message.body, body);
}

TEST(MessageCrypto, ServerMessagesDecryptInTelethon) {
  REQUIRE_TELETHON();
  const AuthKey key = random_auth_key();
  // Telethon refuses server messages with an even msg_id or one far from its clock.
  const std::int64_t msg_id = static_cast<std::int64_t>(std::time(nullptr)) << 32 | 1;
  // The body is a real pong, because Telethon parses what it decrypts into an object and random
  // bytes would not do.
  const Bytes packet =
      encrypt_message(key, Direction::server_to_client, {77, 555, msg_id, 2}, pong(1234, 5678));
  std::ostringstream input;
  // 555 must equal the session id in the header above, or Telethon refuses the message.
  input << "decrypt " << to_hex(key.bytes()) << " 555 " << to_hex(packet);
  test::ChildResult result = test::run_python(kTelethonScript, input.str());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The outer msg_id and seq_no 2 come from the header, while 1234 and 5678 come from the pong
  // itself, so both layers are checked.
  EXPECT_EQ(result.output, std::to_string(msg_id) + " 2 Pong 1234 5678\n");
}

}  // namespace
}  // namespace mtproto::crypto
