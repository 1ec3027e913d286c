// A TCP connection to a data centre carrying MTProto packets in the intermediate or full
// framing, as Asio C++20 coroutines. Both ends are here: connect() for the client (with a
// timeout), directly or through a SOCKS5 proxy, accept() for a server (the test data centre),
// which tells the framing from the first bytes: 0xeeeeeeee means intermediate, anything else
// is the length of a full frame.
//
// Cancellation (cancellation slots, awaitable operators such as `receive() || timer`) is safe:
// a cancelled receive() keeps the bytes it already read and the next receive() goes on from
// there; a send() writes its whole frame or nothing, so the byte stream never gets out of step.
// One receive() and one send() may be in flight at a time (one of each, concurrently is fine);
// a Connection must not be moved while either is.
// Failures are TransportError; a cancelled operation ends with
// boost::system::system_error(operation_aborted).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/transport/error.hpp"
#include "mtproto/transport/framing.hpp"
#include "mtproto/transport/socks5.hpp"

namespace mtproto::transport {

class Connection {
 public:
  using tcp = boost::asio::ip::tcp;

  // Resolves and connects within `timeout`, then announces the framing if it has a marker.
  static boost::asio::awaitable<Connection> connect(std::string host, std::uint16_t port,
                                                    Framing framing,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t max_payload = kDefaultMaxPayload);
  // The same through `proxy`: connects to the proxy, which connects to host:port. `host` is
  // resolved here (an IP address needs no lookup) and its address sent to the proxy. The
  // whole of it, the proxy's exchange included, is done within `timeout`.
  static boost::asio::awaitable<Connection> connect_via(
      Socks5Proxy proxy, std::string host, std::uint16_t port, Framing framing,
      std::chrono::milliseconds timeout, std::size_t max_payload = kDefaultMaxPayload);

  // Server side of an accepted socket: reads the client's first bytes to learn its framing.
  // TransportError for framings we do not speak (abridged, padded intermediate).
  static boost::asio::awaitable<Connection> accept(tcp::socket socket,
                                                   std::size_t max_payload = kDefaultMaxPayload);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  boost::asio::awaitable<void> send(ByteView payload);
  // The next packet's payload. A transport error code from the server is thrown as
  // TransportError(server_error).
  boost::asio::awaitable<Bytes> receive();
  // Server side: sends `code` (negative, e.g. -404) as a transport error packet.
  boost::asio::awaitable<void> send_transport_error(std::int32_t code);

  // Cancels whatever is in flight and closes the socket.
  void close() noexcept;
  bool is_open() const noexcept;
  Framing framing() const noexcept { return framing_; }
  // The data centre's address and port; through a proxy too, where the socket's own peer is
  // the proxy.
  tcp::endpoint remote_endpoint() const;

 private:
  Connection(tcp::socket socket, Framing framing, std::size_t max_payload);

  // Announces the framing if it has a marker; `where` names the peer in the error.
  static boost::asio::awaitable<Connection> start(tcp::socket socket, Framing framing,
                                                  std::size_t max_payload,
                                                  const std::string& where);

  void check_usable() const;
  std::size_t buffered() const noexcept { return inbox_end_ - inbox_start_; }
  ByteView buffered_bytes() const noexcept;
  // Reads until at least `total` bytes are buffered.
  boost::asio::awaitable<void> fill(std::size_t total);
  // Reads some bytes into `into`; `have` and `total` (of the frame) name what is missing in
  // the error when the peer closes the connection.
  boost::asio::awaitable<std::size_t> read_some(MutableByteView into, std::size_t have,
                                                std::size_t total);
  // Takes the head and the buffered start of a large frame (all that is buffered) out of the
  // inbox.
  void start_direct(const FrameDecoder::Result& frame);
  // Reads the rest of the large frame and checks it; its payload.
  boost::asio::awaitable<Bytes> finish_direct();
  // Closes the connection and throws `error`; for failures after which the stream is unusable.
  [[noreturn]] void fail(const TransportError& error);

  tcp::socket socket_;
  std::optional<tcp::endpoint> proxied_peer_;  // the data centre behind a proxy
  Framing framing_;
  std::size_t max_payload_;
  FrameEncoder encoder_;
  FrameDecoder decoder_;
  // Received bytes not yet handed out are inbox_[inbox_start_, inbox_end_).
  Bytes inbox_;
  std::size_t inbox_start_ = 0;
  std::size_t inbox_end_ = 0;
  // A frame too large for the inbox goes from the socket straight into the buffer it is
  // handed out in; what is in already stays here when a receive() is cancelled.
  struct DirectFrame {
    std::array<std::uint8_t, 8> head{};
    std::size_t head_size = 0;
    Bytes payload;
    std::array<std::uint8_t, 4> tail{};
    std::size_t tail_size = 0;
    std::size_t received = 0;  // of the payload and the tail, in that order
  };
  std::optional<DirectFrame> direct_;
  bool receiving_ = false;
  bool sending_ = false;
};

}  // namespace mtproto::transport
