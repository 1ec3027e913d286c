// Authorization key creation over a connection to a data centre: runs ClientHandshake,
// sending each request as an unencrypted message and checking each answer's envelope.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mtproto/crypto/rsa.hpp"
#include "mtproto/handshake/client_handshake.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::handshake {

struct HandshakeOptions {
  // The whole exchange must finish within this time (HandshakeError otherwise); a server that
  // stops answering must not hang the client.
  std::chrono::milliseconds timeout{30'000};
  ClientHandshakeOptions client;
};

// Makes a new permanent authorization key with the data centre behind `connection`, trusting
// `server_keys`. HandshakeError for a bad or missing answer, TransportError for the connection.
boost::asio::awaitable<AuthKeyResult> create_auth_key(transport::Connection& connection,
                                                      std::vector<crypto::RsaPublicKey> server_keys,
                                                      std::int32_t dc_id,
                                                      HandshakeOptions options = {});

}  // namespace mtproto::handshake
