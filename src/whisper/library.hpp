#pragma once

#include <string>

#include "error.hpp"

// What the model store and the recogniser share about whisper.cpp: its error type, where its
// log goes, and how many threads it may take.
namespace sorvanel::whisper {

// A failure of the recogniser. Its debug form, used in error texts, names the kind:
// `ModelFetch("GET ...: HTTP status 404")`.
class WhisperError : public Error {
 public:
  enum class Kind { ModelFetch, ModelLoad, Audio, Recognition, Cancelled };
  WhisperError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string debug_form() const;

 private:
  Kind kind_;
};

// Sends whisper.cpp's and ggml's log to our trace level (once per process) and forgets the
// error line this thread kept last.
void route_library_log();

// `message`, followed by the library's first error line on this thread since
// route_library_log() in parentheses, when it logged one.
std::string with_library_reason(std::string message);

// Logical processors this process may run on (its affinity mask), at least 1.
int available_processors();

}  // namespace sorvanel::whisper
