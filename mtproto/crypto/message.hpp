// MTProto 2.0 encryption of whole messages, both directions: msg_key, the AES key and IV
// derived from it (x = 0 for messages from the client, x = 8 from the server), and the packet
// auth_key_id + msg_key + encrypted data. Decryption runs the checks of the security
// guidelines: auth_key_id, msg_key recomputed and compared in constant time, length bounds,
// 12..1024 padding bytes, message_data_length within the plaintext and divisible by 4.
// Checks of session_id, msg_id and seq_no belong to the session layer.
#pragma once

#include <array>
#include <cstdint>

#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

// Who encrypted a message: x = 0 in the key derivation for client_to_server, 8 for
// server_to_client.
enum class Direction { client_to_server, server_to_client };

struct MessageHeader {
  std::int64_t salt = 0;
  std::int64_t session_id = 0;
  std::int64_t msg_id = 0;
  std::int32_t seq_no = 0;
};

struct DecryptedMessage {
  MessageHeader header;
  Bytes body;  // message_data, message_data_length bytes
};

using MsgKey = std::array<std::uint8_t, 16>;

struct MessageKeys {
  AesKey key;
  AesIv iv;
};

// Middle 128 bits of SHA256(substr(auth_key, 88 + x, 32) + plaintext_with_padding).
MsgKey compute_msg_key(const AuthKey& auth_key, Direction direction,
                       ByteView plaintext_with_padding);
MessageKeys derive_message_keys(const AuthKey& auth_key, Direction direction,
                                const MsgKey& msg_key);

// Encrypts header + body (body length divisible by 4) with 12..27 random padding bytes.
Bytes encrypt_message(const AuthKey& auth_key, Direction direction, const MessageHeader& header,
                      ByteView body);

// Decrypts a packet encrypted in `direction`. CryptoError if any check fails.
DecryptedMessage decrypt_message(const AuthKey& auth_key, Direction direction, ByteView packet);
// The same, decrypting in the packet's own buffer, which becomes the body.
DecryptedMessage decrypt_message(const AuthKey& auth_key, Direction direction, Bytes&& packet);

}  // namespace mtproto::crypto
