#include "handlers/update_handler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <variant>

#include "handlers/cancellation.hpp"
#include "handlers/message_handler.hpp"
#include "handlers/recording_messenger.hpp"
#include "handlers/you_hander.hpp"
#include "logging.hpp"

namespace sorvanel::handlers::update_handler {
namespace {

namespace asio = boost::asio;
using scheduler::JobContext;
using scheduler::JobId;
using scheduler::JobOutcome;
using scheduler::JobRequest;
using scheduler::Pool;

const std::string log_target = logging::target::update_handler;

// Quick commands never wait for a place; this many may run at once.
constexpr std::size_t quick_commands_at_once = 100;

MessageKey key_of(const Message& message) {
  return {message.chat.id, message.id};
}

Pool pool_of(Work work) {
  switch (work) {
    case Work::recognition:
      return Pool::recognition;
    case Work::fabric:
      return Pool::fabric;
    case Work::remote_recognition:
      return Pool::remote;
  }
  return Pool::recognition;
}

// What a waiting command shows in its message: how many jobs are ahead of it.
struct QueueView {
  explicit QueueView(asio::any_io_executor executor) : changed(std::move(executor)) {}
  std::optional<std::size_t> ahead;  // set while the job waits
  asio::steady_timer changed;        // cancelled when `ahead` changes
  bool shown = false;                // the message shows the queue
};

// Edits the command message into "⏳ Queued: N ahead" whenever N changes, until cancelled (the
// job got its place). A refused edit only costs that edit.
asio::awaitable<void> show_queue(std::shared_ptr<QueueView> view, Messenger& client,
                                 const Message& message) {
  std::optional<std::size_t> shown;
  while (true) {
    if (view->ahead && view->ahead != shown) {
      shown = view->ahead;
      view->shown = true;
      asio::awaitable<void> edit = client.edit_message(
          message.chat, message.id, "⏳ Queued: " + std::to_string(*shown) + " ahead");
      const Attempt<void> edited = co_await attempt(std::move(edit));
      if (edited.failure) {
        logging::get(log_target)
            ->warn("Cannot show the queue in message {}: {}", message.id, edited.error());
      }
      continue;  // it may have changed meanwhile
    }
    view->changed.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code woken;
    co_await view->changed.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    const asio::cancellation_type_t cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(woken);
  }
}

// Runs the work of one message. A failure (Telegram refusing the answer, a Fabric that cannot
// be started, a lost connection) loses that message's answer only: it is logged and the
// message is finished, as one that would fail the same way again. A cancellation travels on.
asio::awaitable<void> answer_once(asio::awaitable<void> work, const Message& message,
                                  Ledger& ledger) {
  const Attempt<void> done = co_await attempt(std::move(work));
  if (done.failure) {
    logging::get(log_target)
        ->error("No answer to message {} in {}({}): {}", message.id, message.chat.name,
                message.chat.id, done.error());
  }
  ledger.record_finished(key_of(message));
}

// Sends a quick command's answer, or throws what kept it from being made.
asio::awaitable<void> send_quick_answer(Messenger& client, const Message& message,
                                        const Attempt<you_hander::Answer>& made,
                                        const Services& services) {
  if (made.failure) std::rethrow_exception(made.failure);
  co_await you_hander::send_answer(client, message, *made.value, services);
}

// A place of the job's pool; for a command, its message shows the queue while it waits.
asio::awaitable<Place> take_place(JobContext& job, Work work, std::shared_ptr<QueueView> view,
                                  Messenger& client, const Message* command) {
  if (view == nullptr || command == nullptr) {
    scheduler::Slot slot = co_await job.acquire(pool_of(work));
    co_return std::make_shared<scheduler::Slot>(std::move(slot));
  }
  using namespace asio::experimental::awaitable_operators;
  std::variant<scheduler::Slot, std::monostate> taken =
      co_await (job.acquire(pool_of(work)) || show_queue(view, client, *command));
  view->ahead.reset();
  if (view->shown) {
    view->shown = false;
    asio::awaitable<void> edit = client.edit_message(command->chat, command->id, "⏳ Running");
    (void)co_await attempt(std::move(edit));
  }
  co_return std::make_shared<scheduler::Slot>(std::get<0>(std::move(taken)));
}

}  // namespace

bool is_monitored_chat(const Message& message, const std::vector<std::int64_t>& chat_ids) {
  bool watched = false;
  for (const std::int64_t id : chat_ids) watched = watched || id == message.chat.id;
  logging::get(log_target)
      ->debug("{}-{} ChatId:{} Watched?{} ", message.outgoing ? "outgoing" : "incoming",
              mtproto::client::kind_name(message.chat.kind), message.chat.id, watched);
  return watched;
}

Dispatcher::Dispatcher(asio::any_io_executor executor, Messenger& client, Database& db,
                       ChatMap chat_map, const Services& services, Ledger& ledger, Limits limits)
    : executor_(executor),
      client_(client),
      db_(db),
      chat_map_(std::move(chat_map)),
      services_(services),
      ledger_(ledger),
      jobs_(executor,
            {limits.recognition_jobs, limits.fabric_jobs, limits.queue_max, limits.remote_jobs}),
      quick_(executor, {1, 1, quick_commands_at_once}) {
  services_.list_jobs = [this] { return jobs_text(); };
  services_.cancel_jobs = [this](const Message& command) { return cancel(command); };
}

Dispatcher::~Dispatcher() = default;

asio::awaitable<void> Dispatcher::handle_updates() {
  auto log = logging::get(log_target);
  own_id_ = co_await client_.own_user_id();
  while (true) {
    std::optional<Message> message = co_await client_.next_update();
    if (!message) continue;  // not a new message
    if (message->outgoing) {
      log->debug("out {}({}) ", message->chat.name, message->chat.id);
    } else {
      log->debug("in {}({})", message->chat.name, message->chat.id);
    }
    co_await dispatch(std::move(*message));
  }
}

asio::awaitable<void> Dispatcher::dispatch(Message message) {
  const MessageKey key = key_of(message);
  // Answered before, the program's own post, or in hand already (a repeated difference): it
  // needs nothing more.
  if (ledger_.known(key) || in_hand_.contains(key)) {
    client_.update_finished(message);
    co_return;
  }
  // Routing follows the sender alone: the account's own messages go to the command handler in
  // every chat, which reads them by its command rule.
  if (message.sender && message.sender->id == own_id_) {
    co_await start_command(std::move(message));
  } else if (is_monitored_chat(message, db_.get_chat_ids())) {
    start_watched(std::move(message));
  } else {
    logging::get(log_target)
        ->debug("Ignoring update from {}({})", message.chat.name, message.chat.id);
    client_.update_finished(message);
  }
}

asio::awaitable<void> Dispatcher::start_command(Message message) {
  std::optional<you_hander::ReadCommand> read = you_hander::read_message(message, own_id_, db_);
  // A message that is no command is none of the program's business.
  if (!read) {
    client_.update_finished(message);
    co_return;
  }
  if (read->command->kind == you_hander::CommandKind::quick) {
    // Its answer and its change of the data store are made here, before the next message is
    // routed: "/chatAdd 12" counts for the very next message of chat 12.
    asio::awaitable<you_hander::Answer> answer =
        you_hander::answer_command(client_, message, *read, chat_map_, db_, services_);
    Attempt<you_hander::Answer> made = co_await attempt(std::move(answer));
    start_answer(std::move(message), std::move(made));
    co_return;
  }
  const auto shared = std::make_shared<const Message>(std::move(message));
  JobRequest request;
  request.chat_id = shared->chat.id;
  request.chat_name = shared->chat.name;
  request.what = you_hander::command_word(*read->command);
  request.messages = {key_of(*shared)};
  auto view = std::make_shared<QueueView>(executor_);
  request.on_queued = [view](std::size_t ahead) {
    view->ahead = ahead;
    view->changed.cancel();
  };
  // The job's id is known once it is submitted, before its body or its end can run.
  auto id = std::make_shared<JobId>(0);
  request.on_end = [this, shared, id](JobOutcome outcome) { ended(*shared, *id, outcome); };
  scheduler::Body body = [this, shared, read = std::move(*read),
                          view](JobContext& job) -> asio::awaitable<void> {
    Services services = services_for(job);
    services.job.take_place = [this, &job, view, shared](Work work) {
      return take_place(job, work, view, client_, shared.get());
    };
    RecordingMessenger out(client_, ledger_);
    asio::awaitable<void> work =
        you_hander::run_command(out, *shared, read, chat_map_, db_, services);
    co_await answer_once(std::move(work), *shared, ledger_);
  };
  const std::optional<JobId> submitted = jobs_.submit(std::move(request), std::move(body));
  if (!submitted) {
    busy(*shared, jobs_.waiting());
    co_return;
  }
  *id = *submitted;
  in_hand_.insert(key_of(*shared));
  command_jobs_.insert(*submitted);
}

// Sends a quick command's answer beside everything else.
void Dispatcher::start_answer(Message message, Attempt<you_hander::Answer> made) {
  const auto shared = std::make_shared<const Message>(std::move(message));
  JobRequest request;
  request.chat_id = shared->chat.id;
  request.chat_name = shared->chat.name;
  request.what = "answer";
  request.messages = {key_of(*shared)};
  // Its id is the quick scheduler's, which names none of the jobs.
  request.on_end = [this, shared](JobOutcome outcome) { ended(*shared, std::nullopt, outcome); };
  auto answer = std::make_shared<Attempt<you_hander::Answer>>(std::move(made));
  scheduler::Body body = [this, shared, answer](JobContext&) -> asio::awaitable<void> {
    RecordingMessenger out(client_, ledger_);
    asio::awaitable<void> work = send_quick_answer(out, *shared, *answer, services_);
    co_await answer_once(std::move(work), *shared, ledger_);
  };
  const std::optional<JobId> submitted = quick_.submit(std::move(request), std::move(body));
  if (!submitted) {
    logging::get(log_target)
        ->warn("Not answering message {} in {}({}): too much work at once", shared->id,
               shared->chat.name, shared->chat.id);
    client_.update_finished(*shared);
    return;
  }
  in_hand_.insert(key_of(*shared));
}

void Dispatcher::start_watched(Message message) {
  const std::optional<std::string> what = message_handler::work_of(message, services_);
  if (!what) {
    client_.update_finished(message);  // nothing to do for this one
    return;
  }
  const auto shared = std::make_shared<const Message>(std::move(message));
  JobRequest request;
  request.chat_id = shared->chat.id;
  request.chat_name = shared->chat.name;
  request.what = *what;
  // The chat's answers keep the order of its messages.
  request.lane = shared->chat.id;
  request.messages = {key_of(*shared)};
  auto id = std::make_shared<JobId>(0);
  request.on_end = [this, shared, id](JobOutcome outcome) { ended(*shared, *id, outcome); };
  scheduler::Body body = [this, shared](JobContext& job) -> asio::awaitable<void> {
    const Services services = services_for(job);
    // The first confirmed post finishes the message: a crash afterwards repeats nothing shown.
    RecordingMessenger out(client_, ledger_, key_of(*shared));
    asio::awaitable<void> work = message_handler::handle_message(out, *shared, db_, services);
    co_await answer_once(std::move(work), *shared, ledger_);
  };
  const std::optional<JobId> submitted = jobs_.submit(std::move(request), std::move(body));
  if (!submitted) {
    logging::get(log_target)
        ->info("Skipping message {} in {}({}): {} jobs are waiting (SORVANEL_QUEUE_MAX)",
               shared->id, shared->chat.name, shared->chat.id, jobs_.waiting());
    client_.update_finished(*shared);
    return;
  }
  *id = *submitted;
  in_hand_.insert(key_of(*shared));
}

Services Dispatcher::services_for(JobContext& job) const {
  Services services = services_;
  services.job.take_place = [this, &job](Work work) {
    return take_place(job, work, nullptr, client_, nullptr);
  };
  services.job.wait_turn = [&job] { return job.wait_turn(); };
  services.job.progress = [&job](const std::string& state) { job.set_progress(state); };
  return services;
}

// A command turned away because too many jobs wait: its message says so.
void Dispatcher::busy(const Message& message, std::size_t waiting) {
  const auto shared = std::make_shared<const Message>(message);
  JobRequest request;
  request.chat_id = message.chat.id;
  request.chat_name = message.chat.name;
  request.what = "busy";
  request.on_end = [this, shared](JobOutcome outcome) {
    if (outcome != JobOutcome::cancelled) client_.update_finished(*shared);
  };
  const std::string answer =
      "🚫 Busy: " + std::to_string(waiting) + " jobs are waiting; try again later";
  scheduler::Body body = [this, shared, answer](JobContext&) -> asio::awaitable<void> {
    asio::awaitable<void> edit = client_.edit_message(shared->chat, shared->id, answer);
    co_await answer_once(std::move(edit), *shared, ledger_);
  };
  if (!quick_.submit(std::move(request), std::move(body))) {
    logging::get(log_target)
        ->warn("Not answering message {} in {}({}): too much work at once", message.id,
               message.chat.name, message.chat.id);
    client_.update_finished(message);
  }
}

void Dispatcher::ended(const Message& message, std::optional<JobId> job, JobOutcome outcome) {
  const MessageKey key = key_of(message);
  in_hand_.erase(key);
  const bool command_job = job && command_jobs_.erase(*job) > 0;
  const bool by_user = job && cancelled_by_user_.erase(*job) > 0;
  // Cancelled by a stop of the program: the next start handles it again.
  if (outcome == JobOutcome::cancelled && !by_user) return;
  // A failed or cancelled message is not taken up again: it would end the same way.
  if (outcome != JobOutcome::finished) ledger_.record_finished(key);
  // A cancelled command's message says so, once nothing of its job can post any more.
  if (outcome == JobOutcome::cancelled && command_job) show_cancelled(message);
  client_.update_finished(message);
}

void Dispatcher::show_cancelled(const Message& message) {
  const auto shared = std::make_shared<const Message>(message);
  JobRequest request;
  request.chat_id = message.chat.id;
  request.chat_name = message.chat.name;
  request.what = "cancelled";
  scheduler::Body body = [this, shared](JobContext&) -> asio::awaitable<void> {
    asio::awaitable<void> edit = client_.edit_message(shared->chat, shared->id, "🚫 Cancelled");
    const Attempt<void> edited = co_await attempt(std::move(edit));
    if (edited.failure) {
      logging::get(log_target)
          ->warn("Cannot show in message {} that it was cancelled: {}", shared->id, edited.error());
    }
  };
  (void)quick_.submit(std::move(request), std::move(body));
}

std::string Dispatcher::jobs_text() const {
  const std::vector<scheduler::JobInfo> jobs = jobs_.jobs();
  if (jobs.empty()) return "No jobs";
  std::string text;
  for (const scheduler::JobInfo& job : jobs) {
    if (!text.empty()) text += '\n';
    text += job.chat_name + ": " + job.what + " — " + job.state;
  }
  return text;
}

std::string Dispatcher::cancel(const Message& command) {
  std::vector<JobId> chosen;
  if (command.reply_to_id) {
    if (const std::optional<JobId> id = jobs_.find(command.chat.id, *command.reply_to_id)) {
      chosen.push_back(*id);
    }
  } else {
    for (const scheduler::JobInfo& job : jobs_.jobs()) chosen.push_back(job.id);
  }
  std::size_t cancelled = 0;
  for (const JobId id : chosen) {
    cancelled_by_user_.insert(id);
    if (jobs_.cancel(id)) {
      ++cancelled;
    } else {
      cancelled_by_user_.erase(id);
    }
  }
  if (cancelled == 0) return "Nothing to cancel";
  return "Cancelled " + std::to_string(cancelled) + (cancelled == 1 ? " job" : " jobs");
}

asio::awaitable<void> Dispatcher::shutdown() {
  co_await jobs_.shutdown();
  co_await quick_.shutdown();
}

asio::awaitable<void> Dispatcher::idle() {
  co_await jobs_.idle();
  co_await quick_.idle();
}

asio::awaitable<void> handle_updates(Messenger& client, Database& db, ChatMap chat_map,
                                     const Services& services, Ledger& ledger, Limits limits) {
  Dispatcher dispatcher(co_await asio::this_coro::executor, client, db, std::move(chat_map),
                        services, ledger, limits);
  std::exception_ptr failure;
  try {
    co_await dispatcher.handle_updates();
  } catch (...) {
    failure = std::current_exception();
  }
  // The work begun runs to its end, unless this coroutine is cancelled meanwhile (or was).
  try {
    co_await dispatcher.idle();
  } catch (...) {
  }
  // The work must end before the dispatcher does, also when this coroutine is cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await dispatcher.shutdown();
  std::rethrow_exception(failure);
}

}  // namespace sorvanel::handlers::update_handler
