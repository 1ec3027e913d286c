#include "blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "error.hpp"
#include "support/run.hpp"

namespace sorvanel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;

TEST(RunBlocking, ValuesErrorsAndALiveEventLoop) {
  EXPECT_EQ(run(run_blocking([](const std::atomic<bool>&) { return 42; })), 42);
  EXPECT_THROW(run(run_blocking([](const std::atomic<bool>&) -> int { throw Error("bad"); })),
               Error);

  // Timers on the event loop keep firing while the work blocks its thread.
  // The ticker outlives the awaiting coroutine by one tick, so what it counts is shared.
  struct Ticks {
    int count = 0;
    bool done = false;
  };
  auto ticks_during_work = []() -> asio::awaitable<int> {
    auto ticks = std::make_shared<Ticks>();
    auto ex = co_await asio::this_coro::executor;
    // A parameter, not a capture: the coroutine frame keeps its own copy.
    auto ticker = [](std::shared_ptr<Ticks> shared) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!shared->done) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
        ++shared->count;
      }
    };
    asio::co_spawn(ex, ticker(ticks), asio::detached);
    auto sleep = [](const std::atomic<bool>&) { std::this_thread::sleep_for(300ms); };
    co_await run_blocking(std::move(sleep));
    ticks->done = true;
    co_return ticks->count;
  };
  EXPECT_GT(run(ticks_during_work()), 5);
}

TEST(RunBlocking, CancellationStopsTheWorkAndWaitsForIt) {
  using namespace asio::experimental::awaitable_operators;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto race = [stopped]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto work = run_blocking([stopped](const std::atomic<bool>& cancelled) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!cancelled && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);  // winding down still counts as running
      *stopped = true;
      return 1;
    });
    auto result = co_await (t.async_wait(asio::use_awaitable) || std::move(work));
    co_return static_cast<int>(result.index());
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(race()), 0);
  EXPECT_TRUE(*stopped);  // the race only ended once the work had ended
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace sorvanel
