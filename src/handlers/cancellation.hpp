#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

namespace sorvanel::handlers {

// Handlers turn many failures into answers, but never the cancellation of an interrupt: that
// must travel on and end the handler. Rethrows `failure` when it is one, or when the running
// coroutine has been cancelled meanwhile.
inline boost::asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr failure) {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
}

}  // namespace sorvanel::handlers
