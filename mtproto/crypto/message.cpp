#include "mtproto/crypto/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"

namespace mtproto::crypto {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kMsgKeySize = 16;
constexpr std::size_t kPacketHeader = kKeyIdSize + kMsgKeySize;
// salt, session_id, msg_id, seq_no, message_data_length
constexpr std::size_t kPlainHeader = 8 + 8 + 8 + 4 + 4;
constexpr std::size_t kMinPadding = 12;
constexpr std::size_t kMaxPadding = 1024;

std::size_t x_of(Direction direction) {
  return direction == Direction::client_to_server ? 0 : 8;
}

// The msg_key hash is taken over this slice of the auth key, then the plaintext.
ByteView msg_key_slice(const AuthKey& auth_key, Direction direction) {
  return ByteView(auth_key.bytes()).subspan(88 + x_of(direction), 32);
}

MsgKey msg_key_of(const Sha256Digest& large) {
  MsgKey msg_key;
  std::copy(large.begin() + 8, large.begin() + 24, msg_key.begin());
  return msg_key;
}

// Decrypted and hashed this much at a time, so that the hash reads each piece from the cache.
constexpr std::size_t kDecryptPiece = 16 * 1024;

}  // namespace

MsgKey compute_msg_key(const AuthKey& auth_key, Direction direction,
                       ByteView plaintext_with_padding) {
  return msg_key_of(sha256({msg_key_slice(auth_key, direction), plaintext_with_padding}));
}

MessageKeys derive_message_keys(const AuthKey& auth_key, Direction direction,
                                const MsgKey& msg_key) {
  const std::size_t x = x_of(direction);
  ByteView key = auth_key.bytes();
  // sha256_a = SHA256(msg_key + substr(auth_key, x, 36))
  // sha256_b = SHA256(substr(auth_key, 40 + x, 36) + msg_key)
  Sha256Digest a = sha256({msg_key, key.subspan(x, 36)});
  Sha256Digest b = sha256({key.subspan(40 + x, 36), msg_key});
  MessageKeys keys;
  // aes_key = substr(sha256_a, 0, 8) + substr(sha256_b, 8, 16) + substr(sha256_a, 24, 8)
  auto k = std::copy(a.begin(), a.begin() + 8, keys.key.begin());
  k = std::copy(b.begin() + 8, b.begin() + 24, k);
  std::copy(a.begin() + 24, a.end(), k);
  // aes_iv = substr(sha256_b, 0, 8) + substr(sha256_a, 8, 16) + substr(sha256_b, 24, 8)
  auto v = std::copy(b.begin(), b.begin() + 8, keys.iv.begin());
  v = std::copy(a.begin() + 8, a.begin() + 24, v);
  std::copy(b.begin() + 24, b.end(), v);
  return keys;
}

Bytes encrypt_message(const AuthKey& auth_key, Direction direction, const MessageHeader& header,
                      ByteView body) {
  if (body.size() % 4 != 0 || body.size() > INT32_MAX - kPlainHeader - kMaxPadding) {
    throw CryptoError(CryptoErrorKind::invalid_input,
                      "message body of " + std::to_string(body.size()) +
                          " bytes cannot be encrypted (needs a multiple of 4)");
  }
  const std::size_t unpadded = kPlainHeader + body.size();
  const std::size_t padding = kMinPadding + (16 - (unpadded + kMinPadding) % 16) % 16;

  // Headers, the body and the padding, in a kept buffer when one fits (the sender gives each
  // packet back once it is sent): a saved upload part is half a megabyte, and a fresh buffer's
  // pages cost the kernel about as much as the copy.
  Bytes packet = buffer_pool::take(kPacketHeader + unpadded + padding);
  MutableByteView plain = MutableByteView(packet).subspan(kPacketHeader);
  if (!body.empty()) std::memcpy(plain.data() + kPlainHeader, body.data(), body.size());
  store_le64(plain.data(), static_cast<std::uint64_t>(header.salt));
  store_le64(plain.data() + 8, static_cast<std::uint64_t>(header.session_id));
  store_le64(plain.data() + 16, static_cast<std::uint64_t>(header.msg_id));
  store_le32(plain.data() + 24, static_cast<std::uint32_t>(header.seq_no));
  store_le32(plain.data() + 28, static_cast<std::uint32_t>(body.size()));
  random_bytes(plain.subspan(unpadded));

  MsgKey msg_key = compute_msg_key(auth_key, direction, plain);
  MessageKeys keys = derive_message_keys(auth_key, direction, msg_key);
  store_le64(packet.data(), static_cast<std::uint64_t>(auth_key.id()));
  std::copy(msg_key.begin(), msg_key.end(), packet.begin() + kKeyIdSize);
  aes_ige_encrypt_in_place(plain, keys.key, keys.iv);
  return packet;
}

DecryptedMessage decrypt_message(const AuthKey& auth_key, Direction direction, ByteView packet) {
  return decrypt_message(auth_key, direction, Bytes(packet.begin(), packet.end()));
}

DecryptedMessage decrypt_message(const AuthKey& auth_key, Direction direction, Bytes&& packet) {
  if (packet.size() < kPacketHeader + kPlainHeader + kMinPadding ||
      (packet.size() - kPacketHeader) % 16 != 0) {
    throw CryptoError(CryptoErrorKind::check_failed, "encrypted message of " +
                                                         std::to_string(packet.size()) +
                                                         " bytes has an impossible length");
  }
  // The security guidelines want every failure before the msg_key check answered like a failed
  // msg_key check, and the check made anyway: a foreign auth_key_id is no exception.
  const bool our_key = static_cast<std::int64_t>(load_le64(packet.data())) == auth_key.id();
  MsgKey msg_key;
  std::copy(packet.begin() + kKeyIdSize, packet.begin() + kPacketHeader, msg_key.begin());
  MessageKeys keys = derive_message_keys(auth_key, direction, msg_key);
  // The plaintext header (two blocks) is decrypted aside and the rest lands at the front of
  // the buffer, so that the body ends up where it is handed out without being moved.
  const ByteView encrypted = ByteView(packet).subspan(kPacketHeader);
  AesIgeDecryptor decryptor(keys.key, keys.iv);
  std::array<std::uint8_t, kPlainHeader> head;
  decryptor.decrypt_into(encrypted.first(kPlainHeader), head.data());
  Sha256Stream hash;
  hash.update(msg_key_slice(auth_key, direction));
  hash.update(head);
  const std::size_t room = encrypted.size() - kPlainHeader;
  for (std::size_t done = 0; done < room; done += kDecryptPiece) {
    const std::size_t size = std::min(kDecryptPiece, room - done);
    decryptor.decrypt_into(encrypted.subspan(kPlainHeader + done, size), packet.data() + done);
    hash.update(ByteView(packet.data() + done, size));
  }
  const bool msg_key_matches = constant_time_equal(msg_key_of(hash.finish()), msg_key);
  if (!our_key || !msg_key_matches) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "encrypted message failed the auth_key_id and msg_key check");
  }
  const std::uint32_t length = load_le32(head.data() + 28);
  if (length % 4 != 0 || length > room || room - length < kMinPadding ||
      room - length > kMaxPadding) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "encrypted message has a bad message_data_length " + std::to_string(length) +
                          " for " + std::to_string(room) + " bytes");
  }
  DecryptedMessage message;
  message.header.salt = static_cast<std::int64_t>(load_le64(head.data()));
  message.header.session_id = static_cast<std::int64_t>(load_le64(head.data() + 8));
  message.header.msg_id = static_cast<std::int64_t>(load_le64(head.data() + 16));
  message.header.seq_no = static_cast<std::int32_t>(load_le32(head.data() + 24));
  packet.resize(length);
  message.body = std::move(packet);
  return message;
}

}  // namespace mtproto::crypto
