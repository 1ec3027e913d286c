// Our coroutines wait on timers that serve as signals: such a wait ends the same way whether
// the timer was woken or the waiting coroutine was cancelled, so after it the coroutine asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace mtproto {

// True when the awaiting coroutine has been cancelled.
inline boost::asio::awaitable<bool> is_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Throws boost::system::system_error(operation_aborted) when the awaiting coroutine has been
// cancelled.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  const bool cancelled = co_await is_cancelled();
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace mtproto
