// The program's spine: start-up in a fixed order, then the main wait, then the shutdown that
// belongs to whatever ended the wait.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blocking.hpp"
#include "command_line.hpp"
#include "db.hpp"
#include "dotenv.hpp"
#include "fabric/fabric.hpp"
#include "files.hpp"
#include "handlers/client_messenger.hpp"
#include "handlers/ledger.hpp"
#include "handlers/services.hpp"
#include "handlers/update_handler.hpp"
#include "instance_lock.hpp"
#include "logging.hpp"
#include "mtproto/base/error.hpp"
#include "settings.hpp"
#include "telegram_client.hpp"
#include "text.hpp"
#include "updater/updater.hpp"
#include "whisper/remote_recognition.hpp"

namespace asio = boost::asio;

namespace sorvanel {
namespace {

const std::string log_target = logging::target::program;

void print_banner() {
  std::fputs(command_line::banner().c_str(), stdout);
  std::fflush(stdout);
}

// The api_hash is a credential: the log only shows how long it is.
std::string masked(std::string_view secret) {
  return std::string(text::char_count(secret), '*');
}

// Where the data store's record came from and what it holds, credentials aside:
// "db loaded: ..." for a file read, "db created: ..." for a first record.
std::string store_line(const Database& db) {
  return fmt::format("db {}: {} (watched chats: {}, Whisper model: {})",
                     db.loaded() ? "loaded" : "created", files::quoted(db.file_path()),
                     db.data().chat_ids.size(), db.data().whisper_model);
}

// What ended the main wait from outside: SIGINT (quit: sign out), SIGTERM (the service
// manager's stop: keep the session signed in), or a wait that could not be set up.
struct Interrupt {
  int signal = SIGINT;
  boost::system::error_code error;
};

// Completes once SIGINT or SIGTERM arrives. When the wait cannot be set up it completes at
// once with that error, which the caller treats like SIGINT.
asio::awaitable<Interrupt> interrupt_wait() {
  Interrupt interrupt;
  asio::signal_set signals(co_await asio::this_coro::executor);
  signals.add(SIGINT, interrupt.error);
  if (!interrupt.error) signals.add(SIGTERM, interrupt.error);
  if (interrupt.error) co_return interrupt;
  const int number =
      co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, interrupt.error));
  interrupt.signal = number;
  co_return interrupt;
}

// The update loop. It has no normal end: it ends with the error of the update stream, which
// comes back as a value so that it ends the main wait.
asio::awaitable<std::exception_ptr> run_update_loop(handlers::update_handler::Dispatcher& loop) {
  try {
    co_await loop.handle_updates();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

handlers::update_handler::Limits limits_of(const Settings& settings) {
  return {static_cast<std::size_t>(settings.recognition_jobs),
          static_cast<std::size_t>(settings.fabric_jobs),
          static_cast<std::size_t>(settings.queue_max),
          static_cast<std::size_t>(settings.whisper_server_jobs)};
}

void save_session_at_shutdown(const mtproto::client::Client& telegram,
                              const std::shared_ptr<spdlog::logger>& log) {
  try {
    save_session(telegram, session_file_path());
    log->info("Saved our session");
  } catch (const std::exception& e) {
    // "sessio" is the log text as operators grep for it: keep the spelling.
    log->error("NOTE: failed to save the sessio {}", e.what());
  }
}

// Ends the account's authorization (the outcome of the log-out request is ignored, and it may
// take at most a few seconds) and closes the connection.
asio::awaitable<void> sign_out_and_disconnect(mtproto::client::Client telegram) {
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
  auto sign_out = [telegram]() mutable -> asio::awaitable<void> {
    try {
      co_await telegram.sign_out();
    } catch (...) {
    }
  };
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, sign_out(), asio::deferred), limit.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  telegram.disconnect();
}

// What the survey of the dialogs found: the chat map, and the name the account is greeted by.
struct Survey {
  std::map<std::int64_t, std::string> chat_map;
  std::string own_name;
};

// The own chat among the watched chats, and the greeting there.
asio::awaitable<void> greet(mtproto::client::Client& telegram, const mtproto::client::Chat& chat,
                            const std::string& own_name, Database& db, handlers::Ledger& ledger) {
  const std::vector<std::int64_t> watched = db.get_chat_ids();
  if (std::find(watched.begin(), watched.end(), chat.id) == watched.end()) {
    db.add_chat_id(chat.id);
  }
  const mtproto::client::Message greeting = co_await telegram.send_message(
      chat, "Hello " + own_name + ", I am here to serve.  `/help` to get started.");
  ledger.record_posted({chat.id, greeting.id});
}

// The own-account query and the survey of all dialogs: the chat map, the own chat added to
// the watched chats, and the greeting there.
asio::awaitable<Survey> survey_dialogs(mtproto::client::Client& telegram, Database& db,
                                       handlers::Ledger& ledger,
                                       const std::shared_ptr<spdlog::logger>& log) {
  const mtproto::client::Chat me = co_await telegram.get_me();
  Survey survey;
  // An account without a username is greeted by its first name.
  survey.own_name = me.username.value_or(me.name);

  mtproto::client::DialogIterator counting = telegram.iter_dialogs();
  const std::size_t total = co_await counting.total();
  log->info("{} ({}) has {} chats", survey.own_name, me.id, total);

  bool found_me = false;
  mtproto::client::DialogIterator dialogs = telegram.iter_dialogs();
  for (;;) {
    // Awaited into a named local: GCC 12 mishandles co_await in conditions.
    std::optional<mtproto::client::Dialog> dialog = co_await dialogs.next();
    if (!dialog) break;
    const mtproto::client::Chat& chat = dialog->chat;
    log->info("{:>10} - {}", chat.id, chat.name);
    survey.chat_map.insert_or_assign(chat.id, chat.name);
    if (chat.kind != mtproto::client::ChatKind::user || chat.id != me.id) continue;
    log->info("Found ME chat - {}", chat.id);
    found_me = true;
    co_await greet(telegram, chat, survey.own_name, db, ledger);
  }
  if (!found_me) {
    // Saved Messages without a message has no dialog yet: the greeting makes it.
    log->info("Saved Messages is not among the dialogs yet; the greeting creates it - {}", me.id);
    survey.chat_map.insert_or_assign(me.id, me.name);
    co_await greet(telegram, me, survey.own_name, db, ledger);
  }
  co_return survey;
}

asio::awaitable<void> async_main(std::optional<std::string> update_failure,
                                 std::optional<std::string> update_skipped) {
  print_banner();
  const std::optional<std::string> env_refused = dotenv::load();
  logging::setup();
  auto log = logging::get(log_target);
  // The self-update check ran in main() before the runtime existed; its failure is the run's
  // first log line.
  if (update_failure) log->error("Auto updater failed {}", *update_failure);
  if (update_skipped) log->info("{}", *update_skipped);
  if (env_refused) log->warn("{}", *env_refused);

  const Settings settings = Settings::from_environment();
  // A thread for every job that may run at once, and two for the short work beside them (a
  // link's oEmbed check, a download): no job waits for a thread while its pool has room. A
  // request to the recognition server waits on a thread of its own too.
  const handlers::update_handler::Limits limits = limits_of(settings);
  start_blocking_workers(limits.recognition_jobs + limits.fabric_jobs + 2 +
                         (settings.whisper_server ? limits.remote_jobs : 0));
  if (const std::optional<WhisperServer>& server = settings.whisper_server) {
    log->info("Speech is recognised by the {}, {} transcriptions at once{}; when it fails, {}",
              whisper::server_name(*server), limits.remote_jobs,
              server->key.empty() ? "" : ", with a key",
              server->fallback_local ? "on this machine" : "the transcription fails");
  }

  Database db = Database::new_();
  db.save();
  log->info("{}", store_line(db));
  handlers::Ledger ledger = handlers::Ledger::open(handlers::Ledger::default_path());
  log->info("Starting sorvanel with {} {}", db.data().api_id, masked(db.data().api_hash));

  TelegramConnection connection =
      co_await establish_telegram_connection(db.data().api_id, db.data().api_hash, settings);
  mtproto::client::Client& telegram = connection.client;

  if (settings.fabric) {
    co_await fabric::prepare_at_start(settings);
  } else {
    logging::get(fabric::log_target)
        ->info(
            "Fabric is off (SORVANEL_FABRIC): no set-up, no pattern update, video links "
            "are left alone");
  }

  Survey survey = co_await survey_dialogs(telegram, db, ledger, log);

  if (connection.sign_out) {
    co_await sign_out_and_disconnect(telegram);
    co_return;
  }

  // The main wait: the interrupt against the update loop, whichever ends first (also with an
  // error) ends the other. The loop hands every message on at once; its work runs beside it
  // and is stopped before the session is saved.
  auto executor = co_await asio::this_coro::executor;
  SessionKeeper keeper(telegram, session_file_path());
  handlers::ClientMessenger messenger(telegram, [&keeper] { keeper.handled(); });
  const handlers::Services services = handlers::make_services(settings);
  handlers::update_handler::Dispatcher loop(executor, messenger, db, std::move(survey.chat_map),
                                            services, ledger, limits);
  // The end of the start-up, in one line after the survey's many.
  log->info("Ready: serving {} watched chats as {}", db.get_chat_ids().size(), survey.own_name);
  auto [order, interrupt_failure, interrupt, updates_failure, update_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, interrupt_wait(), asio::deferred),
          asio::co_spawn(executor, run_update_loop(loop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)interrupt_failure;
  (void)updates_failure;
  // The running jobs are cancelled before the session is saved: what they had not finished
  // comes again at the next start.
  if (order[0] == 0 && !interrupt.error && interrupt.signal == SIGTERM) {
    // The service manager's stop: the account stays signed in, and what was not handled yet
    // comes again at the next start.
    log->info("Got SIGTERM; saving the session");
    co_await loop.shutdown();
    save_session_at_shutdown(telegram, log);
    telegram.disconnect();
    co_return;
  }
  if (order[0] == 0) {
    if (interrupt.error) {
      log->error("Unable to wait for SIGINT: {}", interrupt.error.message());
    }
    log->info("Got SIGINT; quitting early gracefully");
    co_await loop.shutdown();
    log->info("Saving Session");
    save_session_at_shutdown(telegram, log);
    co_await sign_out_and_disconnect(telegram);
    co_return;
  }
  co_await loop.shutdown();
  save_session_at_shutdown(telegram, log);
  log->error("Error during update handling: {}",
             mtproto::describe(update_error, "unknown error", "the updates ended"));
  telegram.disconnect();
}

}  // namespace
}  // namespace sorvanel

int main(int argc, char** argv) {
  // Everything the program writes (data, session, media, WAV files, models, temporary files)
  // is the user's alone.
  ::umask(077);
  // A closed standard output must be an error of the write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A standard stream closed by the caller (`sorvanel <&-`) would otherwise be taken by the
  // first file opened: the sign-in would read its answers from the data file, or log lines
  // would be written into it. /dev/null stands in for each one missing.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd > fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }

  // --help and --version answer before anything else runs; other arguments are refused.
  if (const std::optional<int> answered = sorvanel::command_line::handle(
          std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                       static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)),
          stdout, stderr)) {
    return *answered;
  }

  // One copy per folder: the lock is taken before anything reads or writes the folder's data
  // (the self-update check included) and held until the process ends.
  std::optional<sorvanel::InstanceLock> instance_lock;
  try {
    instance_lock.emplace(sorvanel::InstanceLock::take("./data", std::filesystem::current_path()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  // The self-update check comes next, before the runtime exists. Its failure never stops the
  // program; it is kept until the logger exists.
  std::optional<std::string> update_failure;
  std::optional<std::string> update_skipped;
  try {
    update_skipped = sorvanel::updater::update();
  } catch (const std::exception& e) {
    update_failure = e.what();
  } catch (...) {
    update_failure = "unknown failure";
  }

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);  // single-threaded: everything runs on this thread
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to create the runtime: %s\n", e.what());
    return 1;
  }

  std::exception_ptr failure;
  asio::co_spawn(*runtime,
                 sorvanel::async_main(std::move(update_failure), std::move(update_skipped)),
                 [&](std::exception_ptr e) { failure = e; });
  try {
    runtime->run();
    // Work handed to the worker threads ends before the event loop it reports to is gone.
    sorvanel::join_blocking_workers();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("Error: unknown failure\n", stderr);
    return 1;
  }
  return 0;
}
