// The sender's pushed updates (updates, updateShort, ... as the server sent them), waiting to be
// read by one consumer. Bounded: when full, the oldest update makes room for the newest, so a
// consumer that reads nothing for a while cannot exhaust the memory; the drop handler learns
// of each update dropped (the client tells its update state, which fetches what was lost as a
// difference).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "mtproto/base/cancellation.hpp"

namespace mtproto::sender {

template <class T>
class UpdateQueue {
 public:
  using TimePoint = boost::asio::steady_timer::time_point;

  UpdateQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), signal_(std::move(executor)) {
    signal_.expires_at(TimePoint::max());
  }

  // Called with each update dropped for room, as it is dropped.
  void set_drop_handler(std::function<void(T)> handler) { on_drop_ = std::move(handler); }

  void push(T update) {
    if (items_.size() >= capacity_) {
      T dropped = std::move(items_.front());
      items_.pop_front();
      if (on_drop_) on_drop_(std::move(dropped));
    }
    items_.push_back(std::move(update));
    signal_.cancel();
  }

  // The oldest waiting update; waits for one. After fail(), throws that error once the queue
  // is empty. Cancellable.
  boost::asio::awaitable<T> next() {
    for (;;) {
      std::optional<T> update = co_await next_until(TimePoint::max());
      if (update) co_return std::move(*update);
    }
  }

  // The same, or nothing once `deadline` has passed or wake() was called while it waited.
  boost::asio::awaitable<std::optional<T>> next_until(TimePoint deadline) {
    namespace asio = boost::asio;
    if (std::optional<T> update = take()) co_return update;
    if (error_) std::rethrow_exception(error_);
    if (asio::steady_timer::clock_type::now() >= deadline) co_return std::nullopt;
    signal_.expires_at(deadline);
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
    if (std::optional<T> update = take()) co_return update;
    if (error_) std::rethrow_exception(error_);
    co_return std::nullopt;
  }

  // Ends a waiting next_until() with nothing: the consumer has something else to do.
  void wake() { signal_.cancel(); }

  // Makes the waits end with `error` once the waiting updates are taken; the first error stays.
  void fail(std::exception_ptr error) {
    if (!error_) error_ = std::move(error);
    signal_.cancel();
  }

  std::size_t size() const noexcept { return items_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // The oldest waiting update, without waiting; nothing when none waits.
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> update(std::move(items_.front()));
    items_.pop_front();
    return update;
  }

 private:
  std::deque<T> items_;
  std::size_t capacity_;
  std::exception_ptr error_;
  std::function<void(T)> on_drop_;
  boost::asio::steady_timer signal_;
};

}  // namespace mtproto::sender
