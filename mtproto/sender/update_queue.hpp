// Updates waiting to be taken by one consumer: the sender's raw updates as the server sent them
// (updates, updateShort, ...), and the client's new messages for the program. Bounded: when
// full, the oldest update makes room for the newest, so a stalled consumer cannot exhaust the
// memory. A consumer that must lose nothing keeps below the bound itself (the client's pump
// stops taking updates from the connection at its own limit).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <utility>

#include "mtproto/base/cancellation.hpp"

namespace mtproto::sender {

template <class T>
class UpdateQueue {
 public:
  UpdateQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), signal_(std::move(executor)) {
    signal_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  void push(T update) {
    if (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(update));
    signal_.cancel();
  }

  // The oldest waiting update; waits for one. After fail(), throws that error once the queue
  // is empty. Cancellable.
  boost::asio::awaitable<T> next() {
    namespace asio = boost::asio;
    for (;;) {
      if (!items_.empty()) {
        T update = std::move(items_.front());
        items_.pop_front();
        co_return update;
      }
      if (error_) std::rethrow_exception(error_);
      signal_.expires_at(asio::steady_timer::time_point::max());
      co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
  }

  // Makes next() end with `error` once the waiting updates are taken; the first error stays.
  void fail(std::exception_ptr error) {
    if (!error_) error_ = std::move(error);
    signal_.cancel();
  }

  std::size_t size() const noexcept { return items_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::deque<T> items_;
  std::size_t capacity_;
  std::exception_ptr error_;
  boost::asio::steady_timer signal_;
};

}  // namespace mtproto::sender
