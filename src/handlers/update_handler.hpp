#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "db.hpp"
#include "handlers/cancellation.hpp"
#include "handlers/ledger.hpp"
#include "handlers/messenger.hpp"
#include "handlers/scheduler.hpp"
#include "handlers/services.hpp"
#include "handlers/you_hander.hpp"

// The program's steady state: the updates of the signed-in account, each handed on at once.
namespace sorvanel::handlers::update_handler {

// True when the message's chat is among `chat_ids`.
bool is_monitored_chat(const Message& message, const std::vector<std::int64_t>& chat_ids);

// How much work runs and waits at once.
struct Limits {
  std::size_t recognition_jobs = 1;
  std::size_t fabric_jobs = 4;
  std::size_t queue_max = 100;
  // Transcriptions sent to a recognition server at once.
  std::size_t remote_jobs = 4;
};

// Reads the updates and hands each new message on without waiting for it: the account's own
// messages go to the command handler (in every chat; it reads them by its command rule), other
// people's messages in watched chats to the watched-chat handler, everything else is dropped.
// Quick commands run at once; commands and watched-chat messages that download, transcribe or
// run Fabric become jobs of the scheduler, in pools by the kind of work, with a bound on what
// waits, a watched chat's answers in the order of its messages.
// Every message is answered at most once: what the ledger holds (finished, or posted by the
// program itself) is dropped, and a message is told finished to the client once it needs
// nothing more, so that a restart hands over again only what was in hand.
class Dispatcher {
 public:
  // Everything given must outlive the dispatcher.
  Dispatcher(boost::asio::any_io_executor executor, Messenger& client, Database& db,
             ChatMap chat_map, const Services& services, Ledger& ledger, Limits limits);
  // Only once no work is left: after shutdown() or idle().
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Never returns normally: throws the update stream's failure. Cancellable; the work it has
  // begun goes on until shutdown().
  boost::asio::awaitable<void> handle_updates();

  // Stops all work: jobs and commands are cancelled, their messages are not told finished (a
  // restart handles them again), and it returns once all of them have ended.
  boost::asio::awaitable<void> shutdown();
  // Waits until all the work begun has ended by itself.
  boost::asio::awaitable<void> idle();

 private:
  boost::asio::awaitable<void> dispatch(Message message);
  boost::asio::awaitable<void> start_command(Message message);
  void start_answer(Message message, Attempt<you_hander::Answer> made);
  void start_watched(Message message);
  // `job` is the id of a job of `jobs_`; none for the quick ones.
  void ended(const Message& message, std::optional<scheduler::JobId> job,
             scheduler::JobOutcome outcome);
  void finish(const Message& message);
  Services services_for(scheduler::JobContext& job) const;
  void busy(const Message& message, std::size_t waiting);
  void show_cancelled(const Message& message);

  // /jobs and /cancel.
  std::string jobs_text() const;
  std::string cancel(const Message& command);

  boost::asio::any_io_executor executor_;
  Messenger& client_;
  Database& db_;
  ChatMap chat_map_;
  Services services_;
  Ledger& ledger_;
  std::int64_t own_id_ = 0;
  std::set<MessageKey> in_hand_;
  std::set<scheduler::JobId> cancelled_by_user_;
  // The jobs of commands (the others are watched chats' work).
  std::set<scheduler::JobId> command_jobs_;
  scheduler::Scheduler jobs_;
  // Quick commands and the edits of cancelled commands: they never wait for a place.
  scheduler::Scheduler quick_;
};

// A whole run over `client`: serves its updates until the stream fails, lets the work begun then
// end by itself, and throws that failure. Cancelled, it stops the work at once (shutdown()).
boost::asio::awaitable<void> handle_updates(Messenger& client, Database& db, ChatMap chat_map,
                                            const Services& services, Ledger& ledger,
                                            Limits limits = {});

}  // namespace sorvanel::handlers::update_handler
