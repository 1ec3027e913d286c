#include "mtproto/sender/update_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mtproto/base/cancellation.hpp"

namespace mtproto::sender {

namespace asio = boost::asio;

UpdateQueue::UpdateQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), signal_(std::move(executor)) {
  signal_.expires_at(asio::steady_timer::time_point::max());
}

void UpdateQueue::push(crypto::Bytes update) {
  if (items_.size() >= capacity_) {
    items_.pop_front();
    ++dropped_;
  }
  items_.push_back(std::move(update));
  signal_.cancel();
}

void UpdateQueue::fail(std::exception_ptr error) {
  error_ = std::move(error);
  signal_.cancel();
}

asio::awaitable<crypto::Bytes> UpdateQueue::next() {
  for (;;) {
    if (!items_.empty()) {
      crypto::Bytes update = std::move(items_.front());
      items_.pop_front();
      co_return update;
    }
    if (error_) std::rethrow_exception(error_);
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
  }
}

}  // namespace mtproto::sender
