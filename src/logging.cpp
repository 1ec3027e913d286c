#include "logging.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace sorvanel::logging {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Padded level words and their ANSI colours.
struct LevelStyle {
  std::string_view word;
  std::string_view colour;  // empty: not coloured
};

LevelStyle style_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return {"ERROR", "\x1b[31m"};
    case spdlog::level::warn:
      return {"WARN ", "\x1b[33m"};
    case spdlog::level::info:
      return {"INFO ", "\x1b[36m"};
    case spdlog::level::debug:
      return {"DEBUG", "\x1b[35m"};
    default:
      return {"TRACE", ""};
  }
}

void append(spdlog::memory_buf_t& dest, std::string_view s) {
  dest.append(s.data(), s.data() + s.size());
}

std::mutex setup_mutex;
std::shared_ptr<spdlog::sinks::stdout_sink_mt> shared_sink;

std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink_locked() {
  if (!shared_sink) {
    shared_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    shared_sink->set_formatter(
        std::make_unique<LineFormatter>(use_colour(colour_inputs_from_environment())));
  }
  return shared_sink;
}

}  // namespace

bool use_colour(const ColourInputs& inputs) {
  if (inputs.clicolor_force && *inputs.clicolor_force != "0") return true;
  if (inputs.no_color) return false;
  return inputs.stdout_is_terminal && (!inputs.clicolor || *inputs.clicolor != "0");
}

ColourInputs colour_inputs_from_environment() {
  return {env("CLICOLOR_FORCE"), env("NO_COLOR"), env("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1};
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, millis);
  const LevelStyle style = style_of(msg.level);
  if (colour_ && !style.colour.empty()) {
    append(dest, style.colour);
    append(dest, style.word);
    append(dest, "\x1b[0m");
  } else {
    append(dest, style.word);
  }
  append(dest, " [");
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, "] ");
  append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>(colour_);
}

void setup() {
  std::lock_guard lock(setup_mutex);
  sink_locked()->set_formatter(
      std::make_unique<LineFormatter>(use_colour(colour_inputs_from_environment())));
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  std::lock_guard lock(setup_mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, sink_locked());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace sorvanel::logging
