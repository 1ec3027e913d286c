#include "mtproto/handshake/plain_message.hpp"

#include <string>

#include "mtproto/handshake/error.hpp"

namespace mtproto::handshake {

Bytes encode_plain_message(std::int64_t message_id, ByteView data) {
  Bytes packet(kPlainHeaderSize + data.size());
  crypto::store_le64(packet.data(), 0);
  crypto::store_le64(packet.data() + 8, static_cast<std::uint64_t>(message_id));
  crypto::store_le32(packet.data() + 16, static_cast<std::uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), packet.begin() + kPlainHeaderSize);
  return packet;
}

PlainMessage decode_plain_message(ByteView packet, std::size_t max_data) {
  if (packet.size() < kPlainHeaderSize) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "unencrypted message of " + std::to_string(packet.size()) +
                             " bytes is shorter than its header");
  }
  if (crypto::load_le64(packet.data()) != 0) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "expected an unencrypted message, got one with an auth_key_id");
  }
  PlainMessage message;
  message.message_id = static_cast<std::int64_t>(crypto::load_le64(packet.data() + 8));
  if (message.message_id == 0)
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "unencrypted message has message_id 0");
  const std::uint32_t length = crypto::load_le32(packet.data() + 16);
  if (length > max_data || length % 4 != 0 || length != packet.size() - kPlainHeaderSize) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "unencrypted message has a bad data length of " + std::to_string(length) +
                             " in a packet of " + std::to_string(packet.size()) + " bytes");
  }
  message.data = packet.subspan(kPlainHeaderSize);
  return message;
}

}  // namespace mtproto::handshake
