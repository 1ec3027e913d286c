// One run of the Fabric executable with an argument list; its standard output is the answer.

#include <fmt/format.h>

#include "blocking.hpp"
#include "fabric/fabric.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "text.hpp"

extern char** environ;

namespace sorvanel::fabric {
namespace {

constexpr std::size_t max_output = 64u << 20;

std::size_t total_size(const std::vector<std::string>& args) {
  std::size_t bytes = 0;
  for (const std::string& arg : args) bytes += arg.size();
  return bytes;
}

}  // namespace

std::vector<std::string> child_environment(const char* const* environment) {
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const std::string_view name = e.substr(0, e.find('='));
    if (name == "TELEGRAM_API_ID" || name == "TELEGRAM_API_HASH" || name.starts_with("SORVANEL_")) {
      continue;
    }
    kept.emplace_back(e);
  }
  return kept;
}

boost::asio::awaitable<std::string> execute_fabric_command(const Settings& settings,
                                                           std::vector<std::string> args) {
  const std::filesystem::path program = co_await download_fabric_binary(settings);
  auto log = logging::get(log_target);
  // SORVANEL_LOG_CONTENT=off: the arguments (a message's text among them) and the answer stay
  // out of the log, which gives their sizes.
  if (settings.log_content) {
    log->info("Executing fabric command with args: {}", text::debug_list(args));
  } else {
    log->info("Executing fabric command with {} args of {} bytes", args.size(), total_size(args));
  }

  const process::Limits limits{
      .time = std::chrono::seconds(settings.fabric_timeout_seconds),
      .output_bytes = max_output,
  };
  // Named: GCC 12 destroys a lambda written inside a co_await expression twice.
  const std::vector<std::string> environment = child_environment(environ);
  auto run_fabric = [&program, &args, &limits, &environment](const std::atomic<bool>& cancelled) {
    return process::run_captured(program, args, limits, cancelled, "Failed to start fabric command",
                                 environment);
  };
  const process::Captured run = co_await run_blocking(std::move(run_fabric));

  std::string cut_off;
  switch (run.stopped) {
    case process::Captured::Stop::TimeLimit:
      cut_off = fmt::format("Fabric command stopped after the time limit of {} s",
                            settings.fabric_timeout_seconds);
      break;
    case process::Captured::Stop::OutputLimit:
      cut_off = fmt::format(
          "Fabric command stopped after writing more than the limit of {} bytes of output",
          max_output);
      break;
    default:
      break;
  }
  if (!cut_off.empty()) log->error("{}", cut_off);
  std::string out = text::lossy_utf8(run.out);
  if (settings.log_content) {
    if (!run.status.success()) {
      log->error("Fabric command failed with error: {} {}", text::lossy_utf8(run.err), out);
    }
    log->info("Fabric command output: {}", out);
  } else {
    if (!run.status.success()) {
      log->error("Fabric command failed with error: {} ({} bytes of output)",
                 text::lossy_utf8(run.err), out.size());
    }
    log->info("Fabric command output: {} bytes", out.size());
  }
  // What a stopped run wrote is only the start of an answer: never pass it on as one.
  if (!cut_off.empty()) throw RunCutOff(cut_off);
  co_return out;
}

boost::asio::awaitable<std::string> models(const Settings& settings) {
  return execute_fabric_command(settings, {"--listmodels"});
}

boost::asio::awaitable<std::string> patterns(const Settings& settings) {
  return execute_fabric_command(settings, {"--listpatterns"});
}

boost::asio::awaitable<std::string> change_default_model(const Settings& settings,
                                                         std::string model) {
  return execute_fabric_command(settings, {"--changeDefaultModel", std::move(model)});
}

}  // namespace sorvanel::fabric
