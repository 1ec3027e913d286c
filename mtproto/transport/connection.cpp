#include "mtproto/transport/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

#include "mtproto/base/buffer_pool.hpp"

namespace mtproto::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Kind = TransportError::Kind;
using error_code = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer grown for one big frame is given back once it is drained.
constexpr std::size_t kKeptBuffer = 1024 * 1024;
// Payloads from this size on are read straight into their own buffer, not through the inbox.
constexpr std::size_t kDirectFrame = kReadChunk;

// Marks an operation as in flight for as long as the coroutine runs it.
class InFlight {
 public:
  InFlight(bool& flag, const char* what) : flag_(flag) {
    if (flag_) throw std::logic_error(std::string("Connection: another ") + what + " is running");
    flag_ = true;
  }
  ~InFlight() { flag_ = false; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  bool& flag_;
};

asio::awaitable<error_code> resolve_and_connect(asio::ip::tcp::socket& socket,
                                                const std::string& host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolve_error) co_return resolve_error;
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  co_return connect_error;
}

// Resolves the data centre's host into `target`, connects to the proxy and has it connect
// there. The failure as a value: `||` would wait for the timer on an exception.
asio::awaitable<std::exception_ptr> reach_through_proxy(asio::ip::tcp::socket& socket,
                                                        const Socks5Proxy& proxy,
                                                        const std::string& host, std::uint16_t port,
                                                        asio::ip::tcp::endpoint& target,
                                                        const char*& step) {
  try {
    asio::ip::tcp::resolver resolver(socket.get_executor());
    auto [resolve_error, targets] =
        co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (resolve_error || targets.empty()) {
      throw TransportError(Kind::connect_failed,
                           "cannot resolve " + host + ": " +
                               (resolve_error ? resolve_error.message() : "no address"));
    }
    target = targets.begin()->endpoint();
    error_code error = co_await resolve_and_connect(socket, proxy.host, proxy.port);
    if (error) {
      throw TransportError(Kind::connect_failed,
                           "cannot connect to the proxy " + proxy.name() + ": " + error.message());
    }
    co_await socks5_connect(socket, proxy, target, step);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace

Connection::Connection(tcp::socket socket, Framing framing, std::size_t max_payload)
    : socket_(std::move(socket)),
      framing_(framing),
      max_payload_(max_payload),
      encoder_(framing),
      decoder_(framing, max_payload) {}

asio::awaitable<Connection> Connection::connect(std::string host, std::uint16_t port,
                                                Framing framing, std::chrono::milliseconds timeout,
                                                std::size_t max_payload) {
  const std::string where = host + ":" + std::to_string(port);
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer deadline(socket.get_executor(), timeout);
  auto outcome = co_await (resolve_and_connect(socket, host, port) || deadline.async_wait(kTuple));
  if (outcome.index() == 1) {
    throw TransportError(Kind::timeout, "connecting to " + where + " timed out after " +
                                            std::to_string(timeout.count()) + " ms");
  }
  if (error_code error = std::get<0>(outcome)) {
    throw TransportError(Kind::connect_failed,
                         "cannot connect to " + where + ": " + error.message());
  }
  co_return co_await start(std::move(socket), framing, max_payload, where);
}

asio::awaitable<Connection> Connection::connect_via(Socks5Proxy proxy, std::string host,
                                                    std::uint16_t port, Framing framing,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t max_payload) {
  const std::string via = host + ":" + std::to_string(port) + " through the proxy " + proxy.name();
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer deadline(socket.get_executor(), timeout);
  const char* step = "the connection to the proxy";
  tcp::endpoint target;
  auto outcome = co_await (reach_through_proxy(socket, proxy, host, port, target, step) ||
                           deadline.async_wait(kTuple));
  if (outcome.index() == 1) {
    throw TransportError(Kind::timeout, "connecting to " + via + " timed out after " +
                                            std::to_string(timeout.count()) + " ms at " + step);
  }
  if (std::exception_ptr failure = std::get<0>(outcome)) std::rethrow_exception(failure);
  Connection connection = co_await start(std::move(socket), framing, max_payload, via);
  connection.proxied_peer_ = target;
  co_return connection;
}

asio::awaitable<Connection> Connection::start(tcp::socket socket, Framing framing,
                                              std::size_t max_payload, const std::string& where) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // packets are whole requests: no batching

  Connection connection(std::move(socket), framing, max_payload);
  if (framing == Framing::intermediate) {
    std::uint8_t marker[4];
    crypto::store_le32(marker, kIntermediateMarker);
    auto [error, written] =
        co_await asio::async_write(connection.socket_, asio::buffer(marker), kTuple);
    if (error) {
      throw TransportError(Kind::io,
                           "cannot start the connection to " + where + ": " + error.message());
    }
  }
  co_return connection;
}

asio::awaitable<Connection> Connection::accept(tcp::socket socket, std::size_t max_payload) {
  // Packets are whole answers: held back by Nagle, the tail of a large one waits for the
  // client's delayed acknowledgement.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Connection connection(std::move(socket), Framing::full, max_payload);
  co_await connection.fill(4);
  const std::uint32_t first = crypto::load_le32(connection.buffered_bytes().data());
  if (first == kIntermediateMarker) {
    connection.inbox_start_ += 4;
    connection.framing_ = Framing::intermediate;
    connection.encoder_ = FrameEncoder(Framing::intermediate);
    connection.decoder_ = FrameDecoder(Framing::intermediate, max_payload);
  } else if ((first & 0xff) == 0xef) {
    connection.fail(TransportError(Kind::malformed_frame, "abridged framing is not supported"));
  } else if (first == 0xdddddddd) {
    connection.fail(
        TransportError(Kind::malformed_frame, "padded intermediate framing is not supported"));
  }
  // Otherwise these bytes are the length of the first full frame; leave them buffered.
  co_return connection;
}

asio::awaitable<void> Connection::send(ByteView payload) {
  check_usable();
  if (payload.size() > max_payload_) {
    throw TransportError(Kind::malformed_frame, "payload of " + std::to_string(payload.size()) +
                                                    " bytes exceeds the frame limit of " +
                                                    std::to_string(max_payload_));
  }
  InFlight guard(sending_, "send");
  const FrameEncoder::Envelope envelope = encoder_.wrap(payload);
  const std::array<asio::const_buffer, 3> buffers = {
      asio::buffer(envelope.head.data(), envelope.head_size),
      asio::buffer(payload.data(), payload.size()),
      asio::buffer(envelope.tail.data(), envelope.tail_size)};
  // Not cancellable: a frame cut short would put the byte stream out of step for good.
  // close() still stops it.
  auto [error, written] = co_await asio::async_write(
      socket_, buffers, asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
  if (error) {
    const bool closed = error == asio::error::broken_pipe ||
                        error == asio::error::connection_reset ||
                        error == asio::error::operation_aborted || error == asio::error::eof;
    fail(TransportError(closed ? Kind::closed : Kind::io, "send failed: " + error.message()));
  }
}

asio::awaitable<void> Connection::send_transport_error(std::int32_t code) {
  std::uint8_t payload[4];
  crypto::store_le32(payload, static_cast<std::uint32_t>(code));
  co_await send(ByteView(payload, 4));
}

asio::awaitable<Bytes> Connection::receive() {
  check_usable();
  InFlight guard(receiving_, "receive");
  for (;;) {
    if (direct_) {
      Bytes payload = co_await finish_direct();
      co_return payload;
    }
    FrameDecoder::Result frame;
    try {
      frame = decoder_.next(buffered_bytes());
    } catch (const TransportError& error) {
      fail(error);
    }
    if (frame.complete) {
      const std::uint8_t* start = inbox_.data() + inbox_start_;
      Bytes payload(start + frame.payload_offset,
                    start + frame.payload_offset + frame.payload_size);
      inbox_start_ += frame.frame_size;
      if (buffered() == 0 && inbox_.size() > kKeptBuffer) {
        Bytes().swap(inbox_);
        inbox_start_ = inbox_end_ = 0;
      }
      throw_if_transport_error(payload);
      co_return payload;
    }
    if (frame.payload_size < kDirectFrame) {
      co_await fill(frame.bytes_needed);
    } else if (buffered() < frame.payload_offset) {
      co_await fill(frame.payload_offset);
    } else {
      start_direct(frame);
    }
  }
}

void Connection::start_direct(const FrameDecoder::Result& frame) {
  DirectFrame direct;
  direct.head_size = frame.payload_offset;
  direct.tail_size = frame.frame_size - frame.payload_offset - frame.payload_size;
  const std::uint8_t* start = inbox_.data() + inbox_start_;
  std::memcpy(direct.head.data(), start, direct.head_size);
  direct.payload = buffer_pool::take(frame.payload_size);
  // The frame is incomplete, so whatever is buffered belongs to it.
  direct.received = buffered() - direct.head_size;
  const std::size_t in_payload = std::min(direct.received, frame.payload_size);
  std::memcpy(direct.payload.data(), start + direct.head_size, in_payload);
  std::memcpy(direct.tail.data(), start + direct.head_size + in_payload,
              direct.received - in_payload);
  inbox_start_ = inbox_end_ = 0;
  direct_ = std::move(direct);
}

asio::awaitable<Bytes> Connection::finish_direct() {
  DirectFrame& direct = *direct_;
  const std::size_t size = direct.payload.size();
  const std::size_t total = direct.head_size + size + direct.tail_size;
  while (direct.received < size + direct.tail_size) {
    const MutableByteView into =
        direct.received < size
            ? MutableByteView(direct.payload).subspan(direct.received)
            : MutableByteView(direct.tail)
                  .subspan(direct.received - size, size + direct.tail_size - direct.received);
    direct.received += co_await read_some(into, direct.head_size + direct.received, total);
  }
  try {
    decoder_.finish(ByteView(direct.head.data(), direct.head_size), direct.payload,
                    ByteView(direct.tail.data(), direct.tail_size));
  } catch (const TransportError& error) {
    fail(error);
  }
  Bytes payload = std::move(direct.payload);
  direct_.reset();
  co_return payload;
}

asio::awaitable<void> Connection::fill(std::size_t total) {
  while (buffered() < total) {
    // Make room behind the buffered bytes: move them to the front, grow if still short.
    const std::size_t room_needed = std::max(total - buffered(), kReadChunk);
    if (inbox_.size() - inbox_end_ < room_needed) {
      if (buffered() > 0) std::memmove(inbox_.data(), inbox_.data() + inbox_start_, buffered());
      inbox_end_ = buffered();
      inbox_start_ = 0;
      if (inbox_.size() - inbox_end_ < room_needed) inbox_.resize(inbox_end_ + room_needed);
    }
    inbox_end_ +=
        co_await read_some(MutableByteView(inbox_).subspan(inbox_end_), buffered(), total);
  }
}

asio::awaitable<std::size_t> Connection::read_some(MutableByteView into, std::size_t have,
                                                   std::size_t total) {
  auto [error, count] =
      co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
  if (!error) co_return count;
  if (error == asio::error::operation_aborted) {
    if (!socket_.is_open()) throw TransportError(Kind::closed, "connection was closed");
    throw boost::system::system_error(error);  // cancelled; the bytes read so far stay
  }
  if (error == asio::error::eof || error == asio::error::connection_reset) {
    fail(TransportError(
        Kind::closed, have == 0
                          ? "connection closed by the peer"
                          : "connection closed by the peer in the middle of a frame (" +
                                std::to_string(have) + " of " + std::to_string(total) + " bytes)"));
  }
  fail(TransportError(Kind::io, "receive failed: " + error.message()));
}

ByteView Connection::buffered_bytes() const noexcept {
  return ByteView(inbox_.data() + inbox_start_, buffered());
}

void Connection::check_usable() const {
  if (!socket_.is_open()) throw TransportError(Kind::closed, "connection is closed");
}

void Connection::fail(const TransportError& error) {
  close();
  throw error;
}

void Connection::close() noexcept {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool Connection::is_open() const noexcept {
  return socket_.is_open();
}

Connection::tcp::endpoint Connection::remote_endpoint() const {
  if (proxied_peer_) return *proxied_peer_;
  error_code error;
  tcp::endpoint endpoint = socket_.remote_endpoint(error);
  if (error) throw TransportError(Kind::closed, "connection has no peer: " + error.message());
  return endpoint;
}

}  // namespace mtproto::transport
