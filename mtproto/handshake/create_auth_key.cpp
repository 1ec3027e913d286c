#include "mtproto/handshake/create_auth_key.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "mtproto/base/message_id.hpp"
#include "mtproto/handshake/error.hpp"
#include "mtproto/handshake/plain_message.hpp"

namespace mtproto::handshake {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Received {
  std::exception_ptr error;
  Bytes packet;
};

// receive() that does not throw: `a || b` waits for the first to *succeed*, so a receive()
// failing at once would otherwise sit out the whole deadline and lose its error.
asio::awaitable<Received> receive_caught(transport::Connection& connection) {
  Received received;
  try {
    received.packet = co_await connection.receive();
  } catch (...) {
    received.error = std::current_exception();
  }
  co_return received;
}

// The next packet, or HandshakeError once `deadline` has passed.
asio::awaitable<Bytes> receive_before(transport::Connection& connection,
                                      asio::steady_timer& deadline,
                                      std::chrono::milliseconds timeout) {
  auto outcome = co_await (receive_caught(connection) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    throw HandshakeError("the server did not finish the key exchange within " +
                         std::to_string(timeout.count()) + " ms");
  }
  Received& received = std::get<0>(outcome);
  if (received.error) std::rethrow_exception(received.error);
  co_return std::move(received.packet);
}

}  // namespace

asio::awaitable<AuthKeyResult> create_auth_key(transport::Connection& connection,
                                               std::vector<crypto::RsaPublicKey> server_keys,
                                               std::int32_t dc_id, HandshakeOptions options) {
  ClientHandshake handshake(std::move(server_keys), dc_id, std::move(options.client));
  MessageIdClock message_ids;
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.timeout);

  Bytes request = handshake.start();
  for (;;) {
    message_ids.set_offset_ns(std::chrono::nanoseconds(handshake.time_offset()).count());
    const std::int64_t message_id = message_ids.next_id();
    co_await connection.send(encode_plain_message(message_id, request));
    const Bytes packet = co_await receive_before(connection, deadline, options.timeout);
    const PlainMessage answer = decode_plain_message(packet);
    // Server messages have odd identifiers; an even one is not from a server.
    if (answer.message_id % 2 == 0) {
      throw HandshakeError("the server's answer has an even message_id");
    }
    std::optional<Bytes> next = handshake.on_answer(answer.data);
    if (!next) co_return handshake.result();
    request = std::move(*next);
  }
}

}  // namespace mtproto::handshake
