#include "handlers/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blocking.hpp"
#include "error.hpp"
#include "mtproto/base/cancellation.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"

namespace sorvanel::handlers::scheduler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using Events = std::vector<std::string>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lets every coroutine that is ready run on until it waits for something that is not due yet.
asio::awaitable<void> settle() {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 100; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// Holds the bodies that wait on it until the test opens it.
class Gate {
 public:
  explicit Gate(const asio::any_io_executor& executor)
      : signal_(executor, asio::steady_timer::time_point::max()) {}
  void open() {
    open_ = true;
    signal_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!open_) {
      co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await mtproto::throw_if_cancelled();
    }
  }

 private:
  bool open_ = false;
  asio::steady_timer signal_;
};

const char* name(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::finished:
      return "finished";
    case JobOutcome::failed:
      return "failed";
    case JobOutcome::cancelled:
      return "cancelled";
  }
  return "?";
}

// A job of chat 42 that answers message `message_id` and records its end in `events`.
JobRequest job(std::string what, std::int32_t message_id, Events& events,
               std::optional<std::int64_t> lane = {}) {
  JobRequest request;
  request.chat_id = 42;
  request.chat_name = "Chat";
  request.what = what;
  request.lane = lane;
  request.messages = {{42, message_id}};
  request.on_end = [&events, what](JobOutcome outcome) {
    events.push_back(what + " " + name(outcome));
  };
  return request;
}

// The lines /jobs makes of jobs().
std::vector<std::string> lines(const Scheduler& scheduler) {
  std::vector<std::string> out;
  for (const JobInfo& info : scheduler.jobs()) {
    out.push_back(info.chat_name + ": " + info.what + " — " + info.state);
  }
  return out;
}

// Answers in one lane keep the order of their jobs, whatever their work takes; other lanes
// and jobs without a lane do not wait for them. A job that fails or is cancelled lets the next
// one of its lane go on.
TEST(Scheduler, AnswersOfOneLaneKeepTheirOrder) {
  enum class First { posts, fails, is_cancelled };
  struct Case {
    const char* name;
    std::optional<std::int64_t> first_lane, second_lane;
    First first;
    Events events;
  };
  const std::vector<Case> cases = {
      {"one lane",
       7,
       7,
       First::posts,
       {"slow posts", "slow finished", "fast posts", "fast finished"}},
      {"two lanes",
       7,
       8,
       First::posts,
       {"fast posts", "fast finished", "slow posts", "slow finished"}},
      {"no lane",
       {},
       {},
       First::posts,
       {"fast posts", "fast finished", "slow posts", "slow finished"}},
      {"the first fails", 7, 7, First::fails, {"slow failed", "fast posts", "fast finished"}},
      {"the first is cancelled",
       7,
       7,
       First::is_cancelled,
       {"slow cancelled", "fast posts", "fast finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    auto scenario = [&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      Scheduler scheduler(executor, Options{});
      // Both take a Fabric slot for their work, as a summary does, then post in their turn.
      auto body = [&](std::string what, std::chrono::milliseconds work, bool fails) {
        return [&events, what, work, fails](JobContext& context) -> asio::awaitable<void> {
          {
            Slot slot = co_await context.acquire(Pool::fabric);
            co_await sleep_for(work);
            if (fails) throw Error("no luck");
          }
          co_await context.wait_turn();
          events.push_back(what + " posts");
        };
      };
      const auto slow = scheduler.submit(job("slow", 1, events, c.first_lane),
                                         body("slow", 60ms, c.first == First::fails));
      scheduler.submit(job("fast", 2, events, c.second_lane), body("fast", 1ms, false));
      if (c.first == First::is_cancelled) {
        co_await sleep_for(20ms);  // the fast one waits for its turn by now
        scheduler.cancel(*slow);
      }
      co_await scheduler.idle();
    };
    run(scenario());
    EXPECT_EQ(events, c.events);
  }
}

// Each pool runs as many jobs at once as it has slots, and hands them out in the order they
// were asked for.
TEST(Scheduler, PoolsBoundTheJobsThatRunAtOnce) {
  struct Case {
    Pool pool;
    std::size_t at_once;
  };
  for (const Case& c : {Case{Pool::recognition, 1}, Case{Pool::fabric, 4}, Case{Pool::remote, 4}}) {
    SCOPED_TRACE(c.at_once);
    std::size_t running = 0;
    std::size_t most = 0;
    std::vector<int> starts;
    auto scenario = [&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      Scheduler scheduler(executor, Options{});
      Events events;
      for (int i = 0; i < 9; ++i) {
        scheduler.submit(job("/w", i, events),
                         [&, i](JobContext& context) -> asio::awaitable<void> {
                           Slot slot = co_await context.acquire(c.pool);
                           starts.push_back(i);
                           most = std::max(most, ++running);
                           co_await sleep_for(3ms);
                           --running;
                         });
      }
      co_await scheduler.idle();
    };
    run(scenario());
    EXPECT_EQ(most, c.at_once);
    EXPECT_EQ(starts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// A job that needs both pools takes them in turn: while it summarises, the next recognition
// runs; a Fabric job never waits for a recognition.
TEST(Scheduler, AJobTakesThePoolsInTurn) {
  Events events;
  std::vector<std::vector<std::string>> seen;
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Scheduler scheduler(executor, Options{});
    Gate recognised(executor), summarised(executor), second_recognised(executor);
    scheduler.submit(job("/f", 1, events), [&](JobContext& context) -> asio::awaitable<void> {
      Slot recognition = co_await context.acquire(Pool::recognition);
      context.set_progress("recognising");
      co_await recognised.wait();
      recognition.release();
      Slot fabric = co_await context.acquire(Pool::fabric);
      context.set_progress("summarising");
      co_await summarised.wait();
    });
    scheduler.submit(job("/w", 2, events), [&](JobContext& context) -> asio::awaitable<void> {
      Slot recognition = co_await context.acquire(Pool::recognition);
      co_await second_recognised.wait();
    });
    scheduler.submit(job("/patterns", 3, events),
                     [&](JobContext& context) -> asio::awaitable<void> {
                       Slot fabric = co_await context.acquire(Pool::fabric);
                       events.push_back("/patterns runs");
                     });
    co_await settle();
    seen.push_back(lines(scheduler));
    recognised.open();
    co_await settle();
    seen.push_back(lines(scheduler));
    summarised.open();
    second_recognised.open();
    co_await scheduler.idle();
  };
  run(scenario());
  EXPECT_EQ(events, (Events{"/patterns runs", "/patterns finished", "/f finished", "/w finished"}));
  const std::vector<std::vector<std::string>> expected = {
      {"Chat: /f — recognising", "Chat: /w — queued, 0 ahead"},
      {"Chat: /f — summarising", "Chat: /w — running"},
  };
  EXPECT_EQ(seen, expected);
}

// A transcription on the recognition server runs while this machine recognises; when the
// server fails it trades its place for a local one and waits for that like any other.
TEST(Scheduler, ServerJobsDoNotWaitForTheLocalRecognitionUntilTheyFallBack) {
  Events events;
  std::vector<std::vector<std::string>> seen;
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Scheduler scheduler(executor, Options{});
    Gate local_done(executor), server_failed(executor);
    scheduler.submit(job("local", 1, events), [&](JobContext& context) -> asio::awaitable<void> {
      Slot recognition = co_await context.acquire(Pool::recognition);
      context.set_progress("recognising");
      co_await local_done.wait();
    });
    scheduler.submit(job("remote", 2, events), [&](JobContext& context) -> asio::awaitable<void> {
      Slot remote = co_await context.acquire(Pool::remote);
      context.set_progress("on the server");
      co_await server_failed.wait();
      remote.release();
      Slot recognition = co_await context.acquire(Pool::recognition);
      events.push_back("remote falls back");
    });
    co_await settle();
    seen.push_back(lines(scheduler));
    server_failed.open();
    co_await settle();
    seen.push_back(lines(scheduler));
    local_done.open();
    co_await scheduler.idle();
  };
  run(scenario());
  EXPECT_EQ(events, (Events{"local finished", "remote falls back", "remote finished"}));
  const std::vector<std::vector<std::string>> expected = {
      {"Chat: local — recognising", "Chat: remote — on the server"},
      {"Chat: local — recognising", "Chat: remote — queued, 0 ahead"},
  };
  EXPECT_EQ(seen, expected);
}

// A waiting job hears how many wait before it in its pool, first when it begins to wait, then
// at each change, and never once it runs. Cancelling it takes it out of the queue at once.
TEST(Scheduler, WaitingJobsHearHowManyAreAheadAndCanBeCancelled) {
  Events events;
  std::map<int, std::vector<std::size_t>> ahead;
  std::vector<std::vector<std::string>> seen;
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Scheduler scheduler(executor, Options{});
    Gate done(executor);
    std::vector<JobId> ids;
    for (int i = 1; i <= 4; ++i) {
      JobRequest request = job("/w" + std::to_string(i), i, events);
      request.messages.push_back({-100, 10 + i});  // the voice message it transcribes
      request.on_queued = [&ahead, i](std::size_t n) { ahead[i].push_back(n); };
      const auto id =
          scheduler.submit(std::move(request), [&](JobContext& context) -> asio::awaitable<void> {
            Slot slot = co_await context.acquire(Pool::recognition);
            co_await done.wait();
          });
      ids.push_back(*id);
    }
    seen.push_back(lines(scheduler));  // none has asked for a slot yet
    co_await settle();
    seen.push_back(lines(scheduler));

    EXPECT_EQ(scheduler.find(42, 3), ids[2]);
    EXPECT_EQ(scheduler.find(-100, 13), ids[2]);
    EXPECT_EQ(scheduler.find(42, 13), std::nullopt);
    EXPECT_TRUE(scheduler.cancel(ids[2]));
    EXPECT_FALSE(scheduler.cancel(ids[2]));  // cancelled already
    EXPECT_FALSE(scheduler.cancel(999));
    EXPECT_EQ(scheduler.find(42, 3), std::nullopt);
    seen.push_back(lines(scheduler));  // at once, before the job has unwound

    done.open();
    co_await scheduler.idle();
    EXPECT_TRUE(scheduler.jobs().empty());
  };
  run(scenario());
  const std::vector<std::vector<std::string>> expected = {
      {"Chat: /w1 — queued, 0 ahead", "Chat: /w2 — queued, 0 ahead", "Chat: /w3 — queued, 0 ahead",
       "Chat: /w4 — queued, 0 ahead"},
      {"Chat: /w1 — running", "Chat: /w2 — queued, 0 ahead", "Chat: /w3 — queued, 1 ahead",
       "Chat: /w4 — queued, 2 ahead"},
      {"Chat: /w1 — running", "Chat: /w2 — queued, 0 ahead", "Chat: /w4 — queued, 1 ahead"},
  };
  EXPECT_EQ(seen, expected);
  const std::map<int, std::vector<std::size_t>> told = {{2, {0}}, {3, {1}}, {4, {2, 1, 0}}};
  EXPECT_EQ(ahead, told);
  EXPECT_EQ(events, (Events{"/w3 cancelled", "/w1 finished", "/w2 finished", "/w4 finished"}));
}

// At most queue_max jobs wait; running jobs do not count, and a cancelled one makes room.
TEST(Scheduler, TheQueueIsBounded) {
  Events events;
  std::vector<bool> accepted;
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Options options;
    options.queue_max = 2;
    Scheduler scheduler(executor, options);
    Gate never(executor);
    auto body = [&](JobContext& context) -> asio::awaitable<void> {
      Slot slot = co_await context.acquire(Pool::recognition);
      co_await never.wait();
    };
    auto submit = [&](std::int32_t message_id) {
      const auto id =
          scheduler.submit(job("/w" + std::to_string(message_id), message_id, events), body);
      accepted.push_back(id.has_value());
      return id;
    };
    submit(1);
    co_await settle();  // 1 runs
    submit(2);
    const auto third = submit(3);
    submit(4);  // 2 and 3 wait: refused
    EXPECT_EQ(scheduler.waiting(), 2u);
    scheduler.cancel(*third);  // before its body has begun
    submit(5);
    co_await settle();
    events.push_back("shutdown");
    co_await scheduler.shutdown();
    submit(6);  // the scheduler is closed
  };
  run(scenario());
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, true, false}));
  EXPECT_EQ(events, (Events{"/w3 cancelled", "shutdown", "/w1 cancelled", "/w2 cancelled",
                            "/w5 cancelled"}));
}

// Cancelling a running job stops the work it awaits at once, whether a timer or blocking work
// on a worker thread, and its slot goes to the next job.
TEST(Scheduler, CancellingARunningJobStopsItsWorkAndFreesItsSlot) {
  enum class Work { timer, blocking };
  for (const Work work : {Work::timer, Work::blocking}) {
    SCOPED_TRACE(work == Work::timer ? "timer" : "blocking work");
    Events events;
    std::atomic<bool> work_stopped = false;
    auto scenario = [&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      Scheduler scheduler(executor, Options{});
      const auto first = scheduler.submit(
          job("/w1", 1, events), [&](JobContext& context) -> asio::awaitable<void> {
            Slot slot = co_await context.acquire(Pool::recognition);
            if (work == Work::timer) {
              co_await sleep_for(60s);
            } else {
              co_await run_blocking([&](const std::atomic<bool>& cancelled) {
                while (!cancelled) std::this_thread::sleep_for(1ms);
                work_stopped = true;
              });
            }
            events.push_back("/w1 went on");
          });
      scheduler.submit(job("/w2", 2, events), [&](JobContext& context) -> asio::awaitable<void> {
        Slot slot = co_await context.acquire(Pool::recognition);
        events.push_back("/w2 runs");
      });
      co_await sleep_for(5ms);
      EXPECT_TRUE(scheduler.cancel(*first));
      co_await scheduler.idle();
    };
    run(scenario());
    EXPECT_EQ(events, (Events{"/w1 cancelled", "/w2 runs", "/w2 finished"}));
    EXPECT_EQ(work_stopped, work == Work::blocking);
  }
}

// A failing job ends alone: it is logged with its chat and message, and the others go on. A
// job that holds a slot while it asks for another or for its turn fails the same way.
TEST(Scheduler, AFailingJobEndsAloneAndIsLogged) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(JobContext&)> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"its work fails",
       [](JobContext& context) -> asio::awaitable<void> {
         Slot slot = co_await context.acquire(Pool::fabric);
         throw Error("Fabric could not be started");
       },
       "Fabric could not be started"},
      {"a second slot",
       [](JobContext& context) -> asio::awaitable<void> {
         Slot recognition = co_await context.acquire(Pool::recognition);
         Slot fabric = co_await context.acquire(Pool::fabric);
       },
       "a job asks for a slot while it holds one; it must release it first"},
      {"its turn with a slot",
       [](JobContext& context) -> asio::awaitable<void> {
         Slot recognition = co_await context.acquire(Pool::recognition);
         co_await context.wait_turn();
       },
       "a job waits for its turn while it holds a slot; it must release it first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    testing::LogCapture log("sorvanel::handlers");
    auto scenario = [&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      Scheduler scheduler(executor, Options{});
      JobRequest failing = job("link", 77, events, 7);
      failing.chat_name = "Group";
      failing.chat_id = -100;
      scheduler.submit(std::move(failing), c.body);
      for (const char* what : {"/f", "/w"}) {
        scheduler.submit(job(what, 1, events, 7),
                         [&, what](JobContext& context) -> asio::awaitable<void> {
                           { Slot slot = co_await context.acquire(Pool::recognition); }
                           co_await context.wait_turn();
                           events.push_back(std::string(what) + " posts");
                         });
      }
      co_await scheduler.idle();
    };
    run(scenario());
    EXPECT_EQ(events,
              (Events{"link failed", "/f posts", "/f finished", "/w posts", "/w finished"}));
    const std::string line = log.text();
    EXPECT_EQ(line.substr(line.find(' ') + 1),  // after the time
              "ERROR [sorvanel::handlers] Job link for message 77 in Group(-100) failed: " +
                  c.message + "\n");
  }
}

// Shutting down cancels running and waiting jobs and returns once all of them have ended.
TEST(Scheduler, ShutdownEndsEveryJobBeforeItReturns) {
  Events events;
  std::atomic<bool> work_stopped = false;
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    {
      Scheduler scheduler(executor, Options{});
      Gate never(executor);
      scheduler.submit(job("/w", 1, events, 7), [&](JobContext& context) -> asio::awaitable<void> {
        Slot slot = co_await context.acquire(Pool::recognition);
        co_await run_blocking([&](const std::atomic<bool>& cancelled) {
          while (!cancelled) std::this_thread::sleep_for(1ms);
          work_stopped = true;
        });
      });
      for (const char* what : {"/srt", "video"}) {  // wait for the recognition
        scheduler.submit(job(what, 2, events, 7),
                         [&](JobContext& context) -> asio::awaitable<void> {
                           Slot slot = co_await context.acquire(Pool::recognition);
                         });
      }
      scheduler.submit(job("/f", 3, events, 7), [&](JobContext& context) -> asio::awaitable<void> {
        { Slot slot = co_await context.acquire(Pool::fabric); }
        co_await context.wait_turn();  // behind the others
      });
      scheduler.submit(job("/models", 4, events),
                       [&](JobContext& context) -> asio::awaitable<void> {
                         Slot slot = co_await context.acquire(Pool::fabric);
                         co_await never.wait();
                       });
      co_await sleep_for(5ms);
      EXPECT_EQ(scheduler.jobs().size(), 5u);
      co_await scheduler.shutdown();
      events.push_back("shut down");
      EXPECT_TRUE(scheduler.jobs().empty());
    }
    co_await settle();  // nothing of a job comes after
  };
  run(scenario());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "shut down");
  events.pop_back();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"/f cancelled", "/models cancelled", "/srt cancelled", "/w cancelled",
                            "video cancelled"}));
  EXPECT_TRUE(work_stopped);
}

// A shutdown whose caller is cancelled (a second interrupt) still waits for every job's end.
TEST(Scheduler, ACancelledShutdownStillWaitsForTheJobs) {
  Events events;
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Scheduler scheduler(executor, Options{});
    scheduler.submit(job("/w", 1, events), [&](JobContext& context) -> asio::awaitable<void> {
      Slot slot = co_await context.acquire(Pool::recognition);
      co_await run_blocking([&](const std::atomic<bool>& cancelled) {
        while (!cancelled) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // slow to stop
      });
    });
    co_await sleep_for(5ms);
    auto interrupt = [](asio::any_io_executor ex) -> asio::awaitable<void> {
      asio::steady_timer timer(ex, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto [order, interrupted, shut_down] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, interrupt(executor), asio::deferred),
            asio::co_spawn(executor, scheduler.shutdown(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    events.push_back("shutdown ended");
    EXPECT_EQ(order[0], 0u);
    EXPECT_TRUE(shut_down);  // operation_aborted, but only after the job
    EXPECT_TRUE(scheduler.jobs().empty());
  };
  run(scenario());
  EXPECT_EQ(events, (Events{"/w cancelled", "shutdown ended"}));
}

}  // namespace
}  // namespace sorvanel::handlers::scheduler
