#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "mtproto/base/cancellation.hpp"
#include "mtproto/base/error.hpp"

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

// What some work came to: its value, or the failure it ended with.
template <class T>
struct Attempt {
  std::optional<T> value;
  std::exception_ptr failure;
  // The failure's readable message.
  std::string error() const { return mtproto::describe(failure, "unknown failure"); }
};

template <>
struct Attempt<void> {
  std::exception_ptr failure;
  std::string error() const { return mtproto::describe(failure, "unknown failure"); }
};

// Awaits `work` and hands its failure back as a value, for the places that turn failures into
// answers or log lines. A cancellation is never handed back: it travels on (see above).
template <class T>
boost::asio::awaitable<Attempt<T>> attempt(boost::asio::awaitable<T> work) {
  Attempt<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      out.value = co_await std::move(work);
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  if (out.failure) co_await rethrow_if_cancelled(out.failure);
  co_return out;
}

}  // namespace sorvanel::handlers
