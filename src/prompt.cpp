#include "prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "error.hpp"
#include "text.hpp"

namespace sorvanel {
namespace {

// An answer is a short line typed by a person; a longer one is not an answer.
constexpr std::size_t max_line_bytes = 64 * 1024;

// Holds a stdio stream for the whole question and answer, so that no other output (a log
// line from another thread) lands between them.
class StreamHold {
 public:
  explicit StreamHold(std::FILE* f) : f_(f) { ::flockfile(f_); }
  ~StreamHold() { ::funlockfile(f_); }
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;

 private:
  std::FILE* f_;
};

void write_all(std::FILE* out, std::string_view bytes, const char* what) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    throw os_error(std::string("failed to write ") + what, errno);
  }
  if (std::fflush(out) != 0) throw os_error(std::string("failed to write ") + what, errno);
}

// Reads up to and including the first line feed, or to the end of input, one byte at a time
// so that nothing after the line is taken from the descriptor.
std::string read_line(int fd) {
  std::string line;
  while (true) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("failed to read the answer", errno);
    }
    if (n == 0) break;
    if (line.size() == max_line_bytes) {
      throw invalid_data("answer longer than " + std::to_string(max_line_bytes) + " bytes");
    }
    line += c;
    if (c == '\n') break;
  }
  if (!text::is_valid_utf8(line)) throw invalid_data("stream did not contain valid UTF-8");
  return line;
}

// Signals that would otherwise end the process while echo is off. Their handler puts the
// terminal back as it was before letting the signal take its default course, so that an
// interrupted password question does not leave the user's shell without echo.
constexpr std::array<int, 4> fatal_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int echo_fd = -1;
struct termios echo_saved {};

extern "C" void restore_echo_and_reraise(int sig) {
  ::tcsetattr(echo_fd, TCSANOW, &echo_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Switches terminal echo off for its lifetime and restores the previous attributes after,
// whatever way the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) throw os_error("failed to read terminal attributes", errno);
    echo_fd = fd_;
    echo_saved = saved_;
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
      struct sigaction current {};
      ::sigaction(fatal_signals[i], nullptr, &current);
      if (current.sa_handler != SIG_DFL) continue;  // someone else handles it; leave it be
      struct sigaction ours {};
      ours.sa_handler = restore_echo_and_reraise;
      sigemptyset(&ours.sa_mask);
      if (::sigaction(fatal_signals[i], &ours, &previous_[i]) == 0) installed_[i] = true;
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      const int err = errno;
      restore_handlers();
      throw os_error("failed to switch terminal echo off", err);
    }
  }
  ~EchoOff() {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
      if (installed_[i]) ::sigaction(fatal_signals[i], &previous_[i], nullptr);
    }
  }

  int fd_;
  struct termios saved_ {};
  std::array<struct sigaction, fatal_signals.size()> previous_{};
  std::array<bool, fatal_signals.size()> installed_{};
};

// The answer line as read, with its line feed when one ended it.
std::string ask(const Console& console, std::string_view question, bool secret) {
  StreamHold hold(console.output);
  std::string line;
  if (secret && ::isatty(console.input_fd) == 1) {
    bool shown = false;
    try {
      // Echo goes off before the question shows: nothing typed once it can be seen is echoed.
      EchoOff echo_off(console.input_fd);
      write_all(console.output, question, "the question");
      shown = true;
      line = read_line(console.input_fd);
    } catch (...) {
      // The cursor still sits after the question; a failure report starts on a new line.
      if (shown) {
        std::fputc('\n', console.output);
        std::fflush(console.output);
      }
      throw;
    }
    // The Enter key was not echoed either.
    write_all(console.output, "\n", "a line break");
  } else {
    write_all(console.output, question, "the question");
    line = read_line(console.input_fd);
  }
  return line;
}

// The trimmed answer; nothing when the input ended without a line feed and with nothing
// but white space before the end.
std::optional<std::string> answer_or_end(const Console& console, std::string_view question,
                                         bool secret) {
  const std::string line = ask(console, question, secret);
  const std::string_view answer = text::trim(line);
  if (answer.empty() && !line.ends_with('\n')) return std::nullopt;
  return std::string(answer);
}

std::string needed_answer(const Console& console, std::string_view question, bool secret) {
  std::optional<std::string> answer = answer_or_end(console, question, secret);
  if (!answer) throw NoConsoleError();
  return std::move(*answer);
}

}  // namespace

NoConsoleError::NoConsoleError()
    : Error(
          "not signed in yet, and there is no console to ask on: run the first sign-in on a "
          "console (README, \"One account\")") {}

std::string ask_needed(const Console& console, std::string_view question) {
  return needed_answer(console, question, false);
}

std::string ask_needed_secret(const Console& console, std::string_view question) {
  return needed_answer(console, question, true);
}

bool tell_refused(const Console& console, std::string_view reason) {
  if (::isatty(console.input_fd) != 1) return false;
  StreamHold hold(console.output);
  write_all(console.output, std::string(reason) + "\n", "the reason");
  return true;
}

Console standard_console() {
  return Console{STDIN_FILENO, stdout};
}

std::string prompt(std::string_view question) {
  return prompt(standard_console(), question);
}
std::string prompt(const Console& console, std::string_view question) {
  return std::string(text::trim(ask(console, question, false)));
}

std::optional<std::string> prompt_line(const Console& console, std::string_view question) {
  return answer_or_end(console, question, false);
}

std::string prompt_secret(std::string_view question) {
  return prompt_secret(standard_console(), question);
}
std::string prompt_secret(const Console& console, std::string_view question) {
  return std::string(text::trim(ask(console, question, true)));
}

}  // namespace sorvanel
