// A loopback server that only creates authorization keys: each accepted connection gets a
// fake_dc::HandshakeResponder that answers its unencrypted messages. Shared by the handshake
// tests (our client, Telethon) and the authorization benchmark.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "mtproto/crypto/rsa_private.hpp"
#include "mtproto/tests/fake_dc/handshake_responder.hpp"

namespace mtproto::handshake::test {

class HandshakeServer {
 public:
  // Listens on 127.0.0.1 at a free port and starts accepting on `io`.
  HandshakeServer(boost::asio::io_context& io, std::vector<crypto::RsaPrivateKey> keys, int dc_id,
                  fake_dc::HandshakeResponderOptions options = {});

  std::uint16_t port() const { return port_; }
  void stop();

  // What the connections served so far ended with.
  std::vector<fake_dc::HandshakeResult> results;
  std::vector<int> dh_attempts;
  std::vector<std::string> errors;  // why a connection was dropped (not counting a client close)

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<crypto::RsaPrivateKey> keys_;
  int dc_id_;
  fake_dc::HandshakeResponderOptions options_;
  std::uint16_t port_ = 0;
};

}  // namespace mtproto::handshake::test
