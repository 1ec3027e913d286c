#include "whisper/library.hpp"

#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include "text.hpp"
#include "whisper/log.hpp"

namespace sorvanel::whisper {
namespace {

// The first error line of this thread since the last route_library_log(), so that a failure
// can say why.
thread_local std::string last_library_error;

void on_library_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (level == GGML_LOG_LEVEL_ERROR && !line.empty() && last_library_error.empty()) {
    last_library_error = std::string(line);
  }
  log()->trace("whisper.cpp: {}", line);
}

}  // namespace

std::string WhisperError::debug_form() const {
  static constexpr const char* names[] = {"ModelFetch", "ModelLoad", "Audio", "Recognition",
                                          "Cancelled"};
  return std::string(names[static_cast<int>(kind_)]) + "(" + text::debug_quoted(what()) + ")";
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_library_log, nullptr); });
  last_library_error.clear();
}

std::string with_library_reason(std::string message) {
  if (!last_library_error.empty()) message += " (" + last_library_error + ")";
  return message;
}

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace sorvanel::whisper
