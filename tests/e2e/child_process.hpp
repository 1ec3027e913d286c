#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::testing {

using namespace std::chrono_literals;

// True when the process has a handler for `sig` (so the program has reached its wait for it).
bool is_catching(pid_t pid, int sig);

// How a child process ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  bool exited_with(int c) const { return code && *code == c; }
};

// A real child process with piped standard streams, for end-to-end tests of the program.
// Its standard output is read line by line with a time limit; standard error is collected.
// The destructor kills and reaps a child that is still running.
class ChildProcess {
 public:
  struct Options {
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    // The whole environment of the child: nothing of the test's own environment leaks in
    // except PATH and the sanitizer options (see minimal_environment()).
    std::map<std::string, std::string> env;
    // Bytes for standard input; closed after them (a child that reads more sees the end).
    std::string stdin_data;
    bool keep_stdin_open = false;
    // The child starts with no standard input or output at all (the descriptor closed), not a
    // pipe; stdout_text() then stays empty.
    bool without_stdin = false;
    bool without_stdout = false;
  };

  // PATH, HOME (the working directory) and any ASAN/UBSAN/LSAN options of the test run.
  static std::map<std::string, std::string> minimal_environment(const std::filesystem::path& home);

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // More bytes for standard input, then optionally its end.
  void write_stdin(std::string_view bytes);
  void close_stdin();

  // The next line of standard output (without its line feed), or nullopt when the output
  // ended or the time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);

  // Reads lines until one contains `needle` and returns it; nullopt on end or time-out.
  // Every line read is kept in stdout_lines().
  std::optional<std::string> wait_for_line(std::string_view needle,
                                           std::chrono::milliseconds timeout = 10s);

  // Waits until the child has a handler installed for `sig` (so that sending it does not
  // just kill the child); false on time-out or exit.
  // `poll`: how often the child's signal dispositions are looked at.
  bool wait_until_catching(int sig, std::chrono::milliseconds timeout = 10s,
                           std::chrono::milliseconds poll = std::chrono::milliseconds(10));

  void send_signal(int sig);

  // Waits for the end, reading the rest of both outputs; kills the child at the time limit
  // and returns nullopt then.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = 20s);

  // Output seen so far: the lines handed out or passed over, plus any rest after wait().
  const std::vector<std::string>& stdout_lines() const { return lines_; }
  std::string stdout_text() const;
  const std::string& stderr_text() const { return stderr_; }

 private:
  // Reads what is available from both pipes, waiting at most `timeout`.
  void pump(std::chrono::milliseconds timeout);
  std::optional<std::string> take_line();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_pending_;
  std::vector<std::string> lines_;
  std::string stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace sorvanel::testing
