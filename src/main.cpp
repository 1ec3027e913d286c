// The program's spine: start-up in a fixed order, then the main wait, then the shutdown that
// belongs to whatever ended the wait.

#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "blocking.hpp"
#include "db.hpp"
#include "dotenv.hpp"
#include "handlers/fabric.hpp"
#include "logging.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace asio = boost::asio;

namespace sorvanel {
namespace {

const std::string log_target = "sorvanel";

void print_banner() {
  std::fputs("Sorvanel v" SORVANEL_VERSION " running on " SORVANEL_TARGET_TRIPLE
             " - Compiled on " SORVANEL_TARGET_TRIPLE ".\n",
             stdout);
  std::fflush(stdout);
}

// The api_hash is a credential: the log only shows how long it is.
std::string masked(std::string_view secret) {
  return std::string(text::char_count(secret), '*');
}

// Completes once SIGINT arrives. When the wait cannot be set up it completes at once with
// that error, which the caller treats like an interrupt.
asio::awaitable<boost::system::error_code> interrupt_wait() {
  boost::system::error_code ec;
  asio::signal_set signals(co_await asio::this_coro::executor);
  signals.add(SIGINT, ec);
  if (ec) co_return ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> async_main() {
  print_banner();
  dotenv::load();
  logging::setup();
  auto log = logging::get(log_target);
  // The self-update check runs in main() before the runtime exists; its failure is logged
  // here as "Auto updater failed ..." once that step is in place.

  const Settings settings = Settings::from_environment();

  Database db = Database::new_();
  db.save();
  log->info("db loaded: ");
  log->info("Starting sorvanel with {} {}", db.data().api_id, masked(db.data().api_hash));

  // Next in the start-up, with its own module:
  //   establish_telegram_connection(api_id, api_hash, settings) -> client, sign-out flag

  co_await handlers::fabric::fabric_setup(settings);
  std::vector<std::string> update_patterns{"--updatepatterns"};
  co_await handlers::fabric::execute_fabric_command(settings, std::move(update_patterns));

  // Then, each with its own module:
  //   own-account query and the dialog survey (chat map, own chat, greeting)
  //   sign-out flag set: sign out and return

  // The main wait. The update loop joins it as
  //   co_await (interrupt_wait() || handle_updates(client, db, chat_map))
  // and the branch for its end (save the session, log the error) goes below.
  const boost::system::error_code interrupt_error = co_await interrupt_wait();
  if (interrupt_error) {
    log->error("Unable to wait for SIGINT: {}", interrupt_error.message());
  }
  log->info("Got SIGINT; quitting early gracefully");
  // With a client: "Saving Session", save the session, sign out and disconnect.
}

}  // namespace
}  // namespace sorvanel

int main() {
  // A closed standard output must be an error of the write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Step 1 of the start-up, the self-update check, goes here: before the runtime exists.

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);  // single-threaded: everything runs on this thread
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to create the runtime: %s\n", e.what());
    return 1;
  }

  std::exception_ptr failure;
  asio::co_spawn(*runtime, sorvanel::async_main(), [&](std::exception_ptr e) { failure = e; });
  try {
    runtime->run();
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
