#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>

namespace sorvanel::testing {

// A man in the middle on loopback, between the program and one data centre, on a thread of
// its own. It passes bytes both ways; on demand it cuts every connection and answers the first
// packet of the next fresh connections itself with transport error -404: four bytes without
// any authentication, which anyone on the path can write.
class ForgingRelay {
 public:
  explicit ForgingRelay(std::uint16_t upstream_port);
  ~ForgingRelay();
  ForgingRelay(const ForgingRelay&) = delete;
  ForgingRelay& operator=(const ForgingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Cuts the connections open now; the next `forged` connections get -404 after their first
  // packet (the intermediate framing's marker, then one frame) and are closed.
  void cut_and_forge(int forged);
  // The -404s written so far.
  int forged() const;

 private:
  struct Pair;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> relay(std::shared_ptr<Pair> pair);
  boost::asio::awaitable<void> forge(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint upstream_;
  std::uint16_t port_ = 0;
  // Touched on the relay's thread only.
  std::set<std::shared_ptr<Pair>> open_;
  int to_forge_ = 0;
  std::atomic<int> forged_{0};
  std::thread thread_;
};

}  // namespace sorvanel::testing
