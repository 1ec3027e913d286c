// Fabric's configuration file and its interactive first-run setup.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "blocking.hpp"
#include "error.hpp"
#include "fabric/fabric.hpp"
#include "files.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "text.hpp"

extern char** environ;

namespace sorvanel::fabric {
namespace {

namespace asio = boost::asio;

// Fabric's configuration is a few lines; this only stops a runaway file or output line.
constexpr std::size_t max_config_size = 1u << 20;
constexpr std::size_t max_line = 1u << 20;

using files::quoted;

IoError not_utf8() {
  return invalid_data("stream did not contain valid UTF-8");
}

std::string read_config(const std::filesystem::path& path) {
  std::string content =
      files::read_bounded(path, max_config_size, "Failed to read " + quoted(path));
  if (!text::is_valid_utf8(content)) throw not_utf8();
  return content;
}

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_line(std::string_view line) {
  print_text(std::string(line) + "\n");
}

// How long the output must stay quiet before a line without its end is shown: Fabric's
// questions wait for the answer on the same line.
constexpr std::chrono::milliseconds partial_line_quiet{100};

// The part of an unfinished line that can be shown now: not a carriage return that may turn
// out to precede the line feed, nor the start of a character whose other bytes are to come.
std::string_view showable(std::string_view partial) {
  if (partial.ends_with('\r')) partial.remove_suffix(1);
  const std::optional<std::size_t> complete = text::complete_utf8_prefix(partial);
  if (!complete) throw not_utf8();
  return partial.substr(0, *complete);
}

// Prints the child's output line by line as the lines complete, and an unfinished line once
// the output has been quiet for a moment, so that a question shows before its answer is typed.
asio::awaitable<void> relay_lines(int fd) {
  using namespace asio::experimental::awaitable_operators;
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  asio::steady_timer quiet(pipe.get_executor());
  std::string pending;        // the current line's bytes that are not printed yet
  bool line_started = false;  // part of the current line is already on the screen
  bool shown_since_read = false;
  char buffer[4096];
  auto print = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) throw not_utf8();
    print_line(line);
    line_started = false;
  };
  while (true) {
    if (!pending.empty() && !shown_since_read) {
      // Only readiness is awaited against the timer, never a read, so no output is lost to
      // the one that loses the race.
      quiet.expires_after(partial_line_quiet);
      const auto first = co_await (
          pipe.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
          quiet.async_wait(asio::use_awaitable));
      if (first.index() == 1) {
        const std::string_view part = showable(pending);
        print_text(part);
        pending.erase(0, part.size());
        line_started = line_started || !part.empty();
        shown_since_read = true;
        continue;
      }
    }
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw os_error("Failed to read the output of `fabric --setup`", ec);
    shown_since_read = false;
    pending.append(buffer, n);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      print(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    if (pending.size() > max_line) {
      throw Error("a line of `fabric --setup` output is longer than " + std::to_string(max_line) +
                  " bytes");
    }
  }
  if (!pending.empty() || line_started) print(pending);
}

// Waits for the child's end and prints how it ended; a failure to wait is only reported.
asio::awaitable<void> report_exit(pid_t pid) {
  // Named: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto wait = [pid](const std::atomic<bool>& cancelled) {
    return process::wait_for_exit(pid, false, cancelled);
  };
  try {
    const process::ExitStatus status = co_await run_blocking(std::move(wait));
    print_line("child status was: " + status.describe());
  } catch (const Error& e) {
    logging::get(log_target)->error("child process encountered an error: {}", e.what());
  }
}

}  // namespace

std::filesystem::path config_path() {
  const char* home = std::getenv("HOME");
  std::string base = ".";
  if (home != nullptr && *home != '\0' && text::is_valid_utf8(home)) base = home;
  return base + "/.config/fabric/.env";
}

asio::awaitable<FabricEnv> parse_env_file(std::filesystem::path path) {
  const std::string content = read_config(path);
  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    values[std::string(text::trim(line.substr(0, equals)))] =
        std::string(text::trim(line.substr(equals + 1)));
  }

  FabricEnv env;
  const auto vendor = values.find("DEFAULT_VENDOR");
  if (vendor == values.end()) throw Error("DEFAULT_VENDOR not found in .env file");
  const auto model = values.find("DEFAULT_MODEL");
  if (model == values.end()) throw Error("DEFAULT_MODEL not found in .env file");
  env.default_vendor = vendor->second;
  env.default_model = model->second;
  env.youtube_api_key_defined = values.contains("YOUTUBE_API_KEY");
  logging::get(log_target)
      ->debug("DEFAULT_VENDOR: {}, DEFAULT_MODEL: {}, YOUTUBE_API_KEY defined: {}",
              env.default_vendor, env.default_model, env.youtube_api_key_defined);
  co_return env;
}

asio::awaitable<FabricEnv> fabric_setup(const Settings& settings) {
  using namespace asio::experimental::awaitable_operators;
  auto log = logging::get(log_target);
  const std::filesystem::path path = config_path();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    log->info("Found .env file at {}", quoted(path));
    co_return co_await parse_env_file(path);
  }

  log->info(".env file not found, running `fabric --setup` to configure the application");
  const std::filesystem::path program = co_await download_fabric_binary(settings);
  // Fabric asks its questions on the terminal: its input and error output are ours, and it
  // stays in our process group, the terminal's foreground group.
  const process::Spawned child = process::spawn(program, {"--setup"},
                                                {.in = process::Stream::Inherit,
                                                 .out = process::Stream::Pipe,
                                                 .err = process::Stream::Inherit,
                                                 .own_group = false,
                                                 .environment = child_environment(environ)},
                                                "failed to spawn command");
  // The relay owns the pipe from here on; should it fail, the wait is cancelled, which kills
  // the child and still reaps it.
  co_await (relay_lines(child.out_fd) && report_exit(child.pid));

  if (!std::filesystem::exists(path, ec)) {
    log->error(".env file was not created after running `fabric --setup`");
    throw Error("Setup did not create the .env file");
  }
  log->info(".env file created successfully at {}", quoted(path));
  co_return co_await parse_env_file(path);
}

asio::awaitable<void> prepare_at_start(const Settings& settings) {
  try {
    co_await fabric_setup(settings);
    std::vector<std::string> update_patterns{"--updatepatterns"};
    try {
      co_await execute_fabric_command(settings, std::move(update_patterns));
    } catch (const RunCutOff&) {
      // A failed run of the pattern update, logged where it was stopped: start-up goes on.
    }
  } catch (const ProvisionError& e) {
    std::error_code ec;
    std::filesystem::path place = std::filesystem::absolute("data", ec) / asset_name;
    if (ec) place = std::filesystem::path("./data") / asset_name;
    throw Error(std::string(e.what()) +
                ". To go on: set SORVANEL_FABRIC_SHA256 to the SHA-256 of Fabric's release "
                "asset " +
                asset_name + ", or place a fabric executable at " + place.string() +
                ", or set SORVANEL_FABRIC=off to run without Fabric");
  }
}

}  // namespace sorvanel::fabric
