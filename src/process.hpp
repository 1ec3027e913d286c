#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Child processes started from an argument list (never through a shell). The child starts
// with the default disposition for every signal, an empty signal mask (the program itself
// ignores SIGPIPE) and no file descriptors beyond its three standard streams.
namespace sorvanel::process {

// What becomes of one standard stream of the child.
enum class Stream {
  Inherit,  // the program's own
  Null,     // /dev/null: reads see the end at once, writes vanish
  Pipe,     // a pipe whose other end the program reads
};

struct SpawnOptions {
  Stream in = Stream::Null;
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  // The child leads a process group of its own, so that everything it starts can be killed
  // together. A child that talks with the user on the terminal must stay in the program's
  // group (the terminal's foreground group), or its reads stop it.
  bool own_group = true;
  // The child's environment as "NAME=value" entries; nothing: the program's own.
  std::optional<std::vector<std::string>> environment;
};

// A started child: its id and the program's ends of its piped streams (-1 when not piped,
// close-on-exec otherwise). The caller closes the descriptors and reaps the child.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts `program` with `args` (argument zero is the program path) in the program's working
// directory, with the program's environment unless `options` gives one. Throws IoError
// "<context>: <cause>" when it cannot start, including when the program cannot be executed.
Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
              const SpawnOptions& options, const std::string& context);

// How a child ended, as waitpid() reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
};

// Waits for the end of `pid`, looking at `cancelled` every few milliseconds; once it is set
// the child is killed with SIGKILL (its group too when `group` is set) and still reaped.
// Throws IoError when waiting fails.
ExitStatus wait_for_exit(pid_t pid, bool group, const std::atomic<bool>& cancelled);

struct Limits {
  std::chrono::milliseconds time{600'000};
  // Standard output and standard error together.
  std::size_t output_bytes = 64u << 20;
};

// One finished run with both outputs captured.
struct Captured {
  enum class Stop {
    None,         // ended by itself
    TimeLimit,    // killed when the time ran out
    OutputLimit,  // killed when it wrote more than the limit
    Cancelled,    // killed because the caller was cancelled
  };
  std::string out;
  std::string err;
  ExitStatus status;
  Stop stopped = Stop::None;
};

// Runs `program` with empty standard input and both outputs piped, collects them while it
// runs and returns once it has ended. Past the time limit or the output limit, or when
// `cancelled` turns true, the child's whole process group is killed and what it wrote until
// then is returned (never more than the output limit). Blocking: run it off the event loop.
// `environment` as in SpawnOptions.
Captured run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const Limits& limits, const std::atomic<bool>& cancelled,
                      const std::string& context,
                      const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace sorvanel::process
