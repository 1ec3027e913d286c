#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Blocking work (audio conversion, speech recognition, downloads, waiting for a child
// process) runs on worker threads so that the event loop stays live: pings, acks and the
// interrupt are still served while it runs.
//
//   T value = co_await run_blocking([](const std::atomic<bool>& cancelled) { ...; return v; });
//
// The work gets a flag that turns true when the awaiting coroutine is cancelled; it must look
// at it often (whisper.cpp's abort callback, libcurl's progress callback, a decoding loop)
// and return or throw soon after. The awaiting coroutine always waits for the work to end,
// so nothing the work refers to dies under it; after a cancellation it then throws
// boost::system::system_error(operation_aborted). Exceptions of the work are rethrown.
namespace sorvanel {

// Starts `count` worker threads (at least one); only the first call (or the first use, which
// starts two) makes them. Call join_blocking_workers() before the event loop is destroyed: it
// waits for running work (whose flags the cancellation has set).
void start_blocking_workers(std::size_t count = 2);
void join_blocking_workers();

namespace detail {
// Runs `job` on a worker thread.
void post_to_workers(std::function<void()> job);

template <typename T>
struct BlockingState {
  std::atomic<bool> cancelled{false};
  // Written by the worker before it posts the completion; read on the event loop after it.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  bool finished = false;  // event-loop thread only
};
}  // namespace detail

template <typename F>
auto run_blocking(F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<F&, const std::atomic<bool>&>;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::BlockingState<T>>();
  // The worker ends this timer's wait through the event loop; a timer that never expires is
  // only a wake-up channel.
  auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());

  auto job = std::make_shared<F>(std::move(work));
  detail::post_to_workers([state, done, job]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        (*job)(state->cancelled);
        state->value.emplace(true);
      } else {
        state->value.emplace((*job)(state->cancelled));
      }
    } catch (...) {
      state->failure = std::current_exception();
    }
    // The timer belongs to the event loop: this thread hands its reference over rather than
    // dropping it later, when the loop may be gone.
    auto loop = done->get_executor();
    asio::post(loop, [state, done = std::move(done)] {
      state->finished = true;
      done->cancel();
    });
  });

  // This wait ends when the work is done or when our caller cancels us. In the latter case the
  // work is told to stop and we wait again, whatever happens, for its end.
  boost::system::error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->finished) {
    state->cancelled = true;
    co_await asio::this_coro::reset_cancellation_state();
    while (!state->finished) {
      co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace sorvanel
