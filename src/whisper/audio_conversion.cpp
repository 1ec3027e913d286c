#include "whisper/audio_conversion.hpp"

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "text.hpp"
#include "whisper/conversion_records.hpp"
#include "whisper/wav.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Removes the unfinished file unless the conversion completed.
struct TemporaryFile {
  fs::path path;
  bool kept = false;
  ~TemporaryFile() {
    if (!kept) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

// The format of a cached WAV file written by an earlier version (which kept the media's
// channels and rate); nothing for one of today's format and for a file that is no WAV at all,
// which the recogniser then reports.
std::optional<WavFormat> earlier_format(const fs::path& wav) {
  try {
    const WavFileReader reader(wav);
    if (reader.format() != speech_format) return reader.format();
  } catch (const Error&) {
  }
  return std::nullopt;
}

// A record's text as it may enter the log and an answer: valid UTF-8 without control
// characters, of a bounded length. The converter is trusted with none of it.
std::string readable(std::string_view text) {
  std::string out = text::lossy_utf8(text.substr(0, conversion_records::max_text_bytes));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Logs the converter's lines; returns its error, when it gave one.
std::optional<std::string> relay(std::string_view records, spdlog::logger& log) {
  std::optional<std::string> error;
  while (!records.empty()) {
    const std::size_t end = records.find('\0');
    const std::string_view record = records.substr(0, end);
    records.remove_prefix(end == std::string_view::npos ? records.size() : end + 1);
    if (record.empty()) continue;
    const std::string text = readable(record.substr(1));
    switch (record[0]) {
      case conversion_records::info:
        log.info("{}", text);
        break;
      case conversion_records::warn:
        log.warn("{}", text);
        break;
      case conversion_records::error:
        error = text;
        break;
      default:
        break;
    }
  }
  return error;
}

// A run is stopped when it takes far longer than decoding that much audio does.
std::chrono::milliseconds time_limit(std::int64_t max_minutes) {
  return 10min + std::chrono::seconds(5) * max_minutes;
}

constexpr std::size_t output_limit = 1u << 20;

// The converter's run as the conversion's outcome: nothing when it succeeded, an Error
// otherwise.
void check_run(const process::Captured& run, std::int64_t max_minutes, spdlog::logger& log) {
  const std::optional<std::string> error = relay(run.out, log);
  switch (run.stopped) {
    case process::Captured::Stop::Cancelled:
      throw Error("audio conversion cancelled");
    case process::Captured::Stop::TimeLimit:
      throw Error(
          "the converter took longer than " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(time_limit(max_minutes)).count()) +
          " s and was stopped");
    case process::Captured::Stop::OutputLimit:
      throw Error("the converter wrote more than " + std::to_string(output_limit) +
                  " bytes of messages and was stopped");
    case process::Captured::Stop::None:
      break;
  }
  const int raw = run.status.raw;
  if (WIFSIGNALED(raw)) {
    throw Error("the converter stopped (signal " + std::to_string(WTERMSIG(raw)) + ")");
  }
  if (run.status.success()) return;
  if (error) throw Error(*error);
  throw Error("the converter ended with " + run.status.describe());
}

}  // namespace

fs::path installed_converter() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / ".." / "libexec" / "sorvanel" / "sorvanel-convert")
      .lexically_normal();
}

std::string convert_audio(const std::string& input, const ConversionOptions& options) {
  const auto log = logging::get(logging::target::whisper);
  const std::string output = input + ".wav";

  std::error_code status_error;
  if (fs::exists(fs::symlink_status(output, status_error))) {
    const std::optional<WavFormat> earlier = earlier_format(output);
    if (!earlier) {
      log->info("✅ Conversion exists. Loading: {}", output);
      return output;
    }
    log->info("🎵 The cached conversion {} holds {} channels at {} Hz: converting again", output,
              earlier->channels, earlier->sample_rate);
    std::error_code ignored;
    fs::remove(output, ignored);
  }
  log->info("🎵 Starting audio conversion from: {}", input);

  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = options.cancelled ? *options.cancelled : never;
  if (cancelled.load()) throw Error("audio conversion cancelled");
  const fs::path converter = options.converter.empty() ? installed_converter() : options.converter;
  TemporaryFile partial{output + ".part"};
  process::Limits limits;
  limits.time = time_limit(options.max_minutes);
  limits.output_bytes = output_limit;
  // An empty environment: nothing of the program's (credentials, settings) reaches the child.
  const process::Captured run = process::run_captured(
      converter, {input, partial.path.string(), std::to_string(options.max_minutes)}, limits,
      cancelled, "cannot start the audio converter \"" + converter.string() + "\"",
      std::vector<std::string>{});
  check_run(run, options.max_minutes, *log);

  std::error_code rename_error;
  fs::rename(partial.path, output, rename_error);
  if (rename_error) {
    throw os_error("cannot rename \"" + partial.path.string() + "\" to \"" + output + "\"",
                   rename_error);
  }
  partial.kept = true;
  log->info("✅ Conversion complete. Output saved to: {}", output);
  return output;
}

}  // namespace sorvanel::whisper
