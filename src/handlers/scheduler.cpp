#include "handlers/scheduler.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <exception>
#include <utility>

#include "error.hpp"
#include "logging.hpp"
#include "mtproto/base/error.hpp"

namespace sorvanel::handlers::scheduler {

namespace asio = boost::asio;

struct Job {
  Job(Scheduler& scheduler, JobId job_id, JobRequest job_request, Body job_body,
      const asio::any_io_executor& executor)
      : id(job_id),
        request(std::move(job_request)),
        body(std::move(job_body)),
        context(scheduler, *this),
        wake(executor, asio::steady_timer::time_point::max()),
        cancel(std::make_unique<asio::cancellation_signal>()) {}

  JobId id;
  JobRequest request;
  Body body;
  JobContext context;
  asio::steady_timer wake;  // a signal: a slot was handed over, or the lane moved on
  std::string progress;
  bool started = false;  // has held a slot
  bool cancelled = false;
  std::optional<Pool> queued_in;  // waits in acquire()
  std::optional<Pool> holding;
  // Bound to the job's coroutine; outlives it a little (see Scheduler::ended).
  std::unique_ptr<asio::cancellation_signal> cancel;
};

namespace {

const std::string log_target = logging::target::handlers;

// Waits on a timer used as a signal (it never expires; cancel() wakes every waiter, and its
// expiry is never set again, which would wake the others); ends when it is woken or the
// coroutine is cancelled, and then tells whether the coroutine is cancelled.
asio::awaitable<bool> wait_for_signal(asio::steady_timer& signal) {
  co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Callbacks of the user of the scheduler must not throw; one that does loses its own call only.
template <class F, class... Args>
void call_back(const F& callback, Args... args) noexcept {
  if (!callback) return;
  try {
    callback(args...);
  } catch (...) {
    logging::get(log_target)
        ->error("A job's callback failed: {}", mtproto::describe(std::current_exception()));
  }
}

}  // namespace

// Slot

Slot::Slot(Slot&& other) noexcept
    : scheduler_(std::exchange(other.scheduler_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    scheduler_ = std::exchange(other.scheduler_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

void Slot::release() noexcept {
  if (job_ == nullptr) return;
  scheduler_->release(*std::exchange(job_, nullptr));
  scheduler_ = nullptr;
}

// JobContext

JobId JobContext::id() const noexcept {
  return job_.id;
}

asio::awaitable<Slot> JobContext::acquire(Pool pool) {
  return scheduler_.acquire(job_, pool);
}

asio::awaitable<void> JobContext::wait_turn() {
  return scheduler_.wait_turn(job_);
}

void JobContext::set_progress(std::string text) {
  job_.progress = std::move(text);
}

// Scheduler

Scheduler::Scheduler(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)),
      options_(options),
      changed_(executor_, asio::steady_timer::time_point::max()) {
  pool_state(Pool::recognition).capacity = std::max<std::size_t>(1, options.recognition_jobs);
  pool_state(Pool::fabric).capacity = std::max<std::size_t>(1, options.fabric_jobs);
  pool_state(Pool::remote).capacity = std::max<std::size_t>(1, options.remote_jobs);
}

Scheduler::~Scheduler() {
  assert(jobs_.empty() && "destroyed while jobs run");
}

std::size_t Scheduler::waiting() const {
  std::size_t count = 0;
  for (const auto& [id, job] : jobs_) count += is_waiting(*job) ? 1 : 0;
  return count;
}

bool Scheduler::is_waiting(const Job& job) const {
  return !job.cancelled && (!job.started || job.queued_in.has_value());
}

std::optional<JobId> Scheduler::submit(JobRequest request, Body body) {
  if (closed_ || waiting() >= options_.queue_max) return std::nullopt;
  const JobId id = next_id_++;
  auto owned = std::make_unique<Job>(*this, id, std::move(request), std::move(body), executor_);
  Job& job = *owned;
  jobs_.emplace(id, std::move(owned));
  if (job.request.lane) lanes_[*job.request.lane].push_back(id);
  asio::co_spawn(executor_, run(job),
                 asio::bind_cancellation_slot(job.cancel->slot(), [this, id](std::exception_ptr e) {
                   ended(id, std::move(e));
                 }));
  return id;
}

asio::awaitable<void> Scheduler::run(Job& job) {
  // The body starts after submit() has returned, never inside it.
  co_await asio::post(executor_, asio::use_awaitable);
  co_await job.body(job.context);
}

void Scheduler::ended(JobId id, std::exception_ptr failure) {
  auto node = jobs_.extract(id);
  assert(!node.empty());
  std::unique_ptr<Job> job = std::move(node.mapped());
  // A body gives its slots back as it unwinds; these are only a safety net.
  if (job->queued_in) leave_queue(*job);
  if (job->holding) release(*job);

  if (job->request.lane) {
    auto lane = lanes_.find(*job->request.lane);
    std::deque<JobId>& order = lane->second;
    const bool was_first = !order.empty() && order.front() == id;
    std::erase(order, id);
    if (order.empty()) {
      lanes_.erase(lane);
    } else if (was_first) {
      jobs_.at(order.front())->wake.cancel();
    }
  }

  JobOutcome outcome = JobOutcome::finished;
  if (failure && job->cancelled) {
    outcome = JobOutcome::cancelled;
  } else if (failure) {
    outcome = JobOutcome::failed;
    const std::int32_t message_id =
        job->request.messages.empty() ? 0 : job->request.messages.front().message_id;
    logging::get(log_target)
        ->error("Job {} for message {} in {}({}) failed: {}", job->request.what, message_id,
                job->request.chat_name, job->request.chat_id, mtproto::describe(failure));
  }
  call_back(job->request.on_end, outcome);
  changed_.cancel();

  // This runs inside the job's coroutine as it finishes, which still refers to the
  // cancellation handler it installed in the signal: the signal goes once it is done.
  asio::post(executor_, [signal = std::move(job->cancel)] {});
}

std::vector<JobInfo> Scheduler::jobs() const {
  std::vector<JobInfo> running;
  std::vector<JobInfo> waiting;
  for (const auto& [id, job] : jobs_) {
    if (job->cancelled) continue;
    const bool is_running = !is_waiting(*job);
    JobInfo info{id, job->request.chat_name, job->request.what, state_of(*job), is_running};
    (is_running ? running : waiting).push_back(std::move(info));
  }
  running.insert(running.end(), std::make_move_iterator(waiting.begin()),
                 std::make_move_iterator(waiting.end()));
  return running;
}

std::string Scheduler::state_of(const Job& job) const {
  if (job.queued_in) {
    const auto& waiters = pool_state(*job.queued_in).waiters;
    const auto position = std::find(waiters.begin(), waiters.end(), &job) - waiters.begin();
    return "queued, " + std::to_string(position) + " ahead";
  }
  if (!job.progress.empty()) return job.progress;
  // Not in a pool's queue yet: nothing is ahead of it.
  return job.started ? "running" : "queued, 0 ahead";
}

std::optional<JobId> Scheduler::find(std::int64_t chat_id, std::int32_t message_id) const {
  const MessageKey key{chat_id, message_id};
  for (const auto& [id, job] : jobs_) {
    if (job->cancelled) continue;
    if (std::find(job->request.messages.begin(), job->request.messages.end(), key) !=
        job->request.messages.end()) {
      return id;
    }
  }
  return std::nullopt;
}

bool Scheduler::cancel(JobId id) {
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->cancelled) return false;
  Job& job = *it->second;
  job.cancelled = true;
  if (job.queued_in) leave_queue(job);
  job.cancel->emit(asio::cancellation_type::terminal);
  return true;
}

std::size_t Scheduler::cancel_all() {
  std::vector<JobId> ids;
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  std::size_t count = 0;
  for (const JobId id : ids) count += cancel(id) ? 1 : 0;
  return count;
}

asio::awaitable<void> Scheduler::idle() {
  while (!jobs_.empty()) {
    const bool cancelled = co_await wait_for_signal(changed_);
    if (cancelled) throw_aborted();
  }
}

asio::awaitable<void> Scheduler::shutdown() {
  closed_ = true;
  cancel_all();
  bool cancelled = false;
  while (!jobs_.empty()) {
    const bool now_cancelled = co_await wait_for_signal(changed_);
    if (now_cancelled) {
      // Nothing of a job may outlive this call: wait on, as run_blocking does.
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) throw_aborted();
}

asio::awaitable<Slot> Scheduler::acquire(Job& job, Pool pool) {
  if (job.holding || job.queued_in) {
    throw Error("a job asks for a slot while it holds one; it must release it first");
  }
  PoolState& state = pool_state(pool);
  if (state.waiters.empty() && state.in_use < state.capacity) {
    ++state.in_use;
    job.holding = pool;
    job.started = true;
    co_return Slot(this, &job);
  }
  job.queued_in = pool;
  state.waiters.push_back(&job);
  call_back(job.request.on_queued, state.waiters.size() - 1);
  // release() hands the slot over: it sets `holding` and wakes the job.
  while (!job.holding) {
    const bool cancelled = co_await wait_for_signal(job.wake);
    if (cancelled) {
      if (job.queued_in) leave_queue(job);
      // Handed over just before the cancellation: the next job gets it.
      if (job.holding) release(job);
      throw_aborted();
    }
  }
  co_return Slot(this, &job);
}

asio::awaitable<void> Scheduler::wait_turn(Job& job) {
  if (job.holding) {
    throw Error("a job waits for its turn while it holds a slot; it must release it first");
  }
  if (!job.request.lane) co_return;
  const std::deque<JobId>& order = lanes_.at(*job.request.lane);
  while (order.front() != job.id) {
    const bool cancelled = co_await wait_for_signal(job.wake);
    if (cancelled) throw_aborted();
  }
}

void Scheduler::release(Job& job) noexcept {
  assert(job.holding);
  PoolState& state = pool_state(*job.holding);
  const Pool pool = *job.holding;
  job.holding.reset();
  if (state.waiters.empty()) {
    --state.in_use;
    return;
  }
  Job& next = *state.waiters.front();
  state.waiters.pop_front();
  next.queued_in.reset();
  next.holding = pool;
  next.started = true;
  next.wake.cancel();
  tell_ahead(state, 0);
}

void Scheduler::leave_queue(Job& job) noexcept {
  PoolState& state = pool_state(*job.queued_in);
  job.queued_in.reset();
  const auto it = std::find(state.waiters.begin(), state.waiters.end(), &job);
  assert(it != state.waiters.end());
  const auto position = static_cast<std::size_t>(it - state.waiters.begin());
  state.waiters.erase(it);
  tell_ahead(state, position);
}

void Scheduler::tell_ahead(PoolState& state, std::size_t from) noexcept {
  // A callback may not call the scheduler, so the queue stays as it is meanwhile.
  for (std::size_t i = from; i < state.waiters.size(); ++i) {
    call_back(state.waiters[i]->request.on_queued, i);
  }
}

}  // namespace sorvanel::handlers::scheduler
