#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlers/message_key.hpp"

// The jobs of the handlers: work that downloads, converts, recognises or runs Fabric. Each job
// runs as its own coroutine beside the update loop, so that a slow one never holds up the
// others. The heavy steps take a slot of their pool (recognition, Fabric, a recognition
// server's), which bounds how
// many run at once; the answers in one ordered lane (a watched chat) are posted in the order
// of their jobs. Everything runs on the event loop's one thread: no locks.
namespace sorvanel::handlers::scheduler {

// `remote`: transcriptions whose speech a recognition server recognises.
enum class Pool { recognition, fabric, remote };

struct Options {
  std::size_t recognition_jobs = 1;  // at least 1
  std::size_t fabric_jobs = 4;       // at least 1
  // At most this many jobs wait; submit() refuses more.
  std::size_t queue_max = 100;
  std::size_t remote_jobs = 4;  // at least 1
};

using JobId = std::uint64_t;

// A message a job answers: /cancel finds the job by it.
using handlers::MessageKey;

// How a job's coroutine ended: its body returned, threw, or was cancelled before it returned.
enum class JobOutcome { finished, failed, cancelled };

struct JobRequest {
  std::int64_t chat_id = 0;
  std::string chat_name;
  // Shown by jobs(): the command word ("/w", "/f") or the kind of watched-chat work ("voice
  // message", "link").
  std::string what;
  // Jobs of one lane post in their order of submission (see JobContext::wait_turn).
  std::optional<std::int64_t> lane;
  // The messages it answers: the command's message, or the media or link message. The first
  // is the one a failure's log line names.
  std::vector<MessageKey> messages;
  // Told how many jobs are ahead of it in its pool's queue, when it begins to wait for a slot
  // and whenever that number changes while it waits; never once it holds the slot. Called on
  // the event loop from inside the scheduler's calls: it must not throw and must not call the
  // scheduler (start any asynchronous work of its own with co_spawn).
  std::function<void(std::size_t ahead)> on_queued;
  // Called once the job's coroutine has ended, with how it ended. Must not throw; may call the
  // scheduler.
  std::function<void(JobOutcome)> on_end;
};

// What jobs() shows of one live job.
struct JobInfo {
  JobId id = 0;
  std::string chat_name;
  std::string what;
  // The progress text, "running" while it has none, or "queued, N ahead" while it waits.
  std::string state;
  bool running = false;  // holds a slot, or has held one and does not wait for another
};

class Scheduler;
struct Job;  // internal to the scheduler

// A slot of a pool, held until destroyed or released. Belongs to the job's body: it must not
// outlive it.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }

  // Gives the slot to the next waiting job at once.
  void release() noexcept;
  bool held() const noexcept { return job_ != nullptr; }

 private:
  friend class Scheduler;
  Slot(Scheduler* scheduler, Job* job) : scheduler_(scheduler), job_(job) {}
  Scheduler* scheduler_ = nullptr;
  Job* job_ = nullptr;
};

// The job's view of the scheduler, handed to its body.
class JobContext {
 public:
  JobId id() const noexcept;

  // A slot of `pool`, when every job that asked for one of that pool before has got its own
  // (first come, first served). A job holds one slot at a time: it releases one before it asks
  // for the next (recognition, then Fabric). Asking while holding one throws Error.
  // Cancellable: a cancelled job leaves the queue at once.
  boost::asio::awaitable<Slot> acquire(Pool pool);

  // In an ordered lane, waits until every job submitted earlier in the lane has ended; returns
  // at once without a lane. Call it before posting, holding no slot: a job holding a slot
  // while it waits for an earlier one that waits for that slot would wait for ever. Called
  // while holding a slot, it throws Error. Cancellable.
  boost::asio::awaitable<void> wait_turn();

  // The state jobs() shows while the job runs.
  void set_progress(std::string text);

 private:
  friend class Scheduler;
  friend struct Job;
  JobContext(Scheduler& scheduler, Job& job) : scheduler_(scheduler), job_(job) {}
  Scheduler& scheduler_;
  Job& job_;
};

using Body = std::function<boost::asio::awaitable<void>(JobContext&)>;

class Scheduler {
 public:
  Scheduler(boost::asio::any_io_executor executor, Options options);
  // Only once no job is left: after shutdown() (or idle()) has returned.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the job as its own coroutine: the body runs on the event loop after this returns.
  // Nothing when `queue_max` jobs wait already (a job waits from its submission until it first
  // holds a slot, and again whenever it waits for one), or once shutdown() has begun.
  // A failure of the body ends that job only: it is logged at Error with its chat and message.
  std::optional<JobId> submit(JobRequest request, Body body);

  // The live jobs that are not cancelled: running ones first, then waiting ones, each in the
  // order of submission.
  std::vector<JobInfo> jobs() const;

  // The live job, not cancelled, that answers this message.
  std::optional<JobId> find(std::int64_t chat_id, std::int32_t message_id) const;

  // Cancels the job's coroutine: the work it awaits stops there, a waiting job leaves its queue
  // at once, and its slot goes to the next waiting job once its body has unwound. False when
  // there is no such live job or it is cancelled already.
  bool cancel(JobId id);
  // Cancels every job; returns how many.
  std::size_t cancel_all();

  // Waits until no job is left. Cancellable.
  boost::asio::awaitable<void> idle();
  // Refuses new jobs, cancels every job and waits until all their coroutines have ended; the
  // scheduler may then be destroyed. When the awaiting coroutine is cancelled meanwhile, it
  // still waits for them, then throws operation_aborted.
  boost::asio::awaitable<void> shutdown();

  // How many jobs wait now (the figure submit() bounds).
  std::size_t waiting() const;

 private:
  friend class Slot;
  friend class JobContext;

  struct PoolState {
    std::size_t capacity = 1;
    std::size_t in_use = 0;
    std::deque<Job*> waiters;  // in the order they asked
  };

  boost::asio::awaitable<void> run(Job& job);
  void ended(JobId id, std::exception_ptr failure);
  boost::asio::awaitable<Slot> acquire(Job& job, Pool pool);
  boost::asio::awaitable<void> wait_turn(Job& job);
  void release(Job& job) noexcept;
  // Takes the job out of its pool's queue and tells those behind it.
  void leave_queue(Job& job) noexcept;
  void tell_ahead(PoolState& pool, std::size_t from) noexcept;
  PoolState& pool_state(Pool pool) { return pools_[static_cast<std::size_t>(pool)]; }
  const PoolState& pool_state(Pool pool) const { return pools_[static_cast<std::size_t>(pool)]; }
  bool is_waiting(const Job& job) const;
  std::string state_of(const Job& job) const;

  boost::asio::any_io_executor executor_;
  Options options_;
  std::array<PoolState, 3> pools_;
  std::map<JobId, std::unique_ptr<Job>> jobs_;  // live jobs, by submission
  std::map<std::int64_t, std::deque<JobId>> lanes_;
  JobId next_id_ = 1;
  bool closed_ = false;
  boost::asio::steady_timer changed_;  // a signal: a job ended
};

}  // namespace sorvanel::handlers::scheduler
