#include "handshake_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mtproto/handshake/plain_message.hpp"
#include "mtproto/tests/fake_dc/server_clock.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::handshake::test {

namespace asio = boost::asio;
using asio::ip::tcp;

HandshakeServer::HandshakeServer(asio::io_context& io, std::vector<crypto::RsaPrivateKey> keys,
                                 int dc_id, fake_dc::HandshakeResponderOptions options)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      keys_(std::move(keys)),
      dc_id_(dc_id),
      options_(std::move(options)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io, accept_loop(), asio::detached);
}

void HandshakeServer::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> HandshakeServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // stopped
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HandshakeServer::serve(tcp::socket socket) {
  fake_dc::HandshakeResponder responder(keys_, dc_id_, options_);
  fake_dc::ServerClock message_ids;
  try {
    transport::Connection connection = co_await transport::Connection::accept(std::move(socket));
    while (!responder.result()) {
      const Bytes packet = co_await connection.receive();
      const PlainMessage request = decode_plain_message(packet);
      const Bytes reply = responder.on_message(request.data);
      co_await connection.send(
          encode_plain_message(message_ids.next_id(std::chrono::seconds(0), true), reply));
    }
    results.push_back(*responder.result());
  } catch (const transport::TransportError& error) {
    if (error.kind() != transport::TransportError::Kind::closed) errors.push_back(error.what());
  } catch (const std::exception& error) {
    errors.push_back(error.what());
  }
  dh_attempts.push_back(responder.dh_attempts());
}

}  // namespace mtproto::handshake::test
