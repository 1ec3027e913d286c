#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "mtproto/base/cancellation.hpp"

namespace sorvanel::handlers {

// Handlers turn many failures into answers, but never the cancellation of an interrupt: that
// must travel on and end the handler. Rethrows `failure` when it is one, or when the running
// coroutine has been cancelled meanwhile.
inline boost::asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr failure) {
  const bool cancelled = co_await mtproto::is_cancelled();
  if (cancelled) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
}

}  // namespace sorvanel::handlers
