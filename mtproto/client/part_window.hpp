// The parts of one transfer (a download or an upload) that are requested and not taken yet,
// in order: each request runs as its own task and wakes the transfer when it ends, so that
// several parts are on the way at once while the transfer takes them one by one. Internal to
// the client layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>

#include "mtproto/client/client_impl.hpp"

namespace mtproto::client {

// One part request and, once it is back, its answer or its failure. `dc` 0 is the home data
// centre.
struct Part {
  std::int64_t offset = 0;
  bool done = false;
  ReceivedBytes answer;
  std::exception_ptr error;
};

// The parts of one transfer that are requested and not taken yet, in offset order. The
// requests run as their own tasks and wake the transfer through `signal`.
struct PartWindow {
  explicit PartWindow(const boost::asio::any_io_executor& executor)
      : signal(executor, boost::asio::steady_timer::time_point::max()) {}
  std::deque<std::shared_ptr<Part>> parts;
  int running = 0;
  boost::asio::steady_timer signal;
};

inline boost::asio::awaitable<void> request_part(std::shared_ptr<ClientImpl> impl,
                                                 std::shared_ptr<PartWindow> window,
                                                 std::shared_ptr<Part> part, std::int32_t dc,
                                                 crypto::Bytes request) {
  try {
    part->answer = co_await impl->invoke_raw_on(dc, std::move(request));
  } catch (...) {
    part->error = std::current_exception();
  }
  part->done = true;
  --window->running;
  window->signal.cancel();
}

// Waits until `ready` holds; the part tasks cancel the signal whenever one ends.
template <class Ready>
boost::asio::awaitable<void> wait_until(PartWindow& window, Ready ready) {
  while (!ready()) {
    window.signal.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await window.signal.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace mtproto::client
