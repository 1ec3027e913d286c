// Unencrypted MTProto messages, the envelope of authorization key creation:
//   auth_key_id = 0 (8 bytes) + message_id (8) + message_data_length (4) + message_data.
// Both sides use it: the client to send its requests, the test data centre to answer them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::handshake {

using crypto::Bytes;
using crypto::ByteView;

inline constexpr std::size_t kPlainHeaderSize = 20;
// The largest handshake message (server_DH_params_ok) is under 700 bytes.
inline constexpr std::size_t kMaxPlainMessageData = 4096;

struct PlainMessage {
  std::int64_t message_id = 0;
  ByteView data;  // points into the packet
};

Bytes encode_plain_message(std::int64_t message_id, ByteView data);

// HandshakeError unless `packet` is one whole unencrypted message: auth_key_id 0, a non-zero
// message_id, and a data length that is a multiple of 4, at most `max_data` bytes and exactly
// what the packet holds.
PlainMessage decode_plain_message(ByteView packet, std::size_t max_data = kMaxPlainMessageData);

}  // namespace mtproto::handshake
