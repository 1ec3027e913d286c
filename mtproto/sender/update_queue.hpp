// The updates the server sends outside of answers (updates, updateShort, ...), waiting to be
// taken by one consumer. Bounded: when full, the oldest update makes room for the newest and
// is counted as dropped, so a stalled consumer cannot exhaust the memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::sender {

class UpdateQueue {
 public:
  UpdateQueue(boost::asio::any_io_executor executor, std::size_t capacity);

  // A boxed update as the server sent it (gzip_packed already inflated).
  void push(crypto::Bytes update);
  // The oldest waiting update; waits for one. After fail(), throws that error once the
  // queue is empty. Cancellable.
  boost::asio::awaitable<crypto::Bytes> next();
  // Makes next() end with `error` once the waiting updates are taken.
  void fail(std::exception_ptr error);

  std::size_t size() const noexcept { return items_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::deque<crypto::Bytes> items_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  std::exception_ptr error_;
  boost::asio::steady_timer signal_;
};

}  // namespace mtproto::sender
