#include "e2e/forging_relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <vector>

namespace sorvanel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Copies what `from` sends into `to` until either side ends.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<unsigned char, 16384> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), as_result);
    if (read_error) co_return;
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_result);
    if (write_error) co_return;
  }
}

}  // namespace

struct ForgingRelay::Pair {
  Pair(tcp::socket accepted, const asio::any_io_executor& executor)
      : client(std::move(accepted)), server(executor) {}
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
  tcp::socket client;
  tcp::socket server;
};

ForgingRelay::ForgingRelay(std::uint16_t upstream_port)
    : work_(io_.get_executor()),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      upstream_(asio::ip::address_v4::loopback(), upstream_port),
      port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ForgingRelay::~ForgingRelay() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& pair : open_) pair->close();
    open_.clear();
    // The closed connections' coroutines end at once; whatever is left is stopped.
    auto limit = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(500));
    limit->async_wait([this, limit](const boost::system::error_code&) { io_.stop(); });
  });
  work_.reset();
  thread_.join();
}

void ForgingRelay::cut_and_forge(int forged) {
  std::promise<void> done;
  asio::post(io_, [&] {
    to_forge_ = forged;
    for (const auto& pair : open_) pair->close();
    open_.clear();
    done.set_value();
  });
  done.get_future().wait();
}

int ForgingRelay::forged() const {
  return forged_.load();
}

asio::awaitable<void> ForgingRelay::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(as_result);
    if (error) co_return;
    if (to_forge_ > 0) {
      --to_forge_;
      asio::co_spawn(io_, forge(std::move(socket)), asio::detached);
      continue;
    }
    auto pair = std::make_shared<Pair>(std::move(socket), io_.get_executor());
    open_.insert(pair);
    asio::co_spawn(io_, relay(pair), asio::detached);
  }
}

asio::awaitable<void> ForgingRelay::relay(std::shared_ptr<Pair> pair) {
  auto [error] = co_await pair->server.async_connect(upstream_, as_result);
  if (!error) {
    // The two directions as a named local, awaited on a line of their own (GCC 12).
    auto both_ways = pipe(pair->client, pair->server) || pipe(pair->server, pair->client);
    co_await std::move(both_ways);
  }
  pair->close();
  open_.erase(pair);
}

asio::awaitable<void> ForgingRelay::forge(tcp::socket socket) {
  // The intermediate framing's marker and the first frame's length, then the frame.
  std::array<unsigned char, 8> head{};
  auto [head_error, head_size] = co_await asio::async_read(socket, asio::buffer(head), as_result);
  if (!head_error) {
    const std::uint32_t length =
        (head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint32_t>(head[7]) << 24) &
        0x00ffffffu;
    std::vector<unsigned char> frame(length);
    auto [frame_error, frame_size] =
        co_await asio::async_read(socket, asio::buffer(frame), as_result);
    if (!frame_error) {
      // A frame of four bytes holding -404, little-endian.
      const std::array<unsigned char, 8> not_found{4, 0, 0, 0, 0x6c, 0xfe, 0xff, 0xff};
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(not_found), as_result);
      if (!write_error) ++forged_;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace sorvanel::testing
