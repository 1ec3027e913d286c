#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "error.hpp"

extern char** environ;

namespace sorvanel::process {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a blocked wait looks at the cancellation flag and the clock.
constexpr auto poll_interval = 20ms;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes both ends of the pipes made for a child unless released.
struct Pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ~Pipes() {
    for (auto& pair : fds) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  }
};

struct Actions {
  posix_spawn_file_actions_t value;
  Actions() { posix_spawn_file_actions_init(&value); }
  ~Actions() { posix_spawn_file_actions_destroy(&value); }
};

struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

void kill_child(pid_t pid, bool group) {
  ::kill(group ? -pid : pid, SIGKILL);
}

// A descriptor that turns readable when the child ends, so that a wait wakes at once rather
// than at its next look; -1 where the kernel has none (before Linux 5.3).
int exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
              const SpawnOptions& options, const std::string& context) {
  const Stream streams[3] = {options.in, options.out, options.err};
  Pipes pipes;
  Actions actions;
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    switch (streams[target]) {
      case Stream::Inherit:
        break;
      case Stream::Null:
        rc = posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Pipe: {
        if (::pipe2(pipes.fds[target], O_CLOEXEC) != 0) throw os_error(context, errno);
        // Standard input is written by the program, the outputs are read by it.
        const int child_end = pipes.fds[target][target == 0 ? 0 : 1];
        rc = posix_spawn_file_actions_adddup2(&actions.value, child_end, target);
        break;
      }
    }
    if (rc != 0) throw os_error(context, rc);
  }
  // Whatever else the program has open (sockets, files) stays out of the child.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3); rc != 0) {
    throw os_error(context, rc);
  }

  Attributes attributes;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    posix_spawnattr_setpgroup(&attributes.value, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (options.environment) {
    env_storage = *options.environment;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  Spawned spawned;
  const int rc = ::posix_spawn(&spawned.pid, program.c_str(), &actions.value, &attributes.value,
                               argv.data(), options.environment ? envp.data() : environ);
  if (rc != 0) throw os_error(context, rc);
  if (streams[1] == Stream::Pipe) std::swap(spawned.out_fd, pipes.fds[1][0]);
  if (streams[2] == Stream::Pipe) std::swap(spawned.err_fd, pipes.fds[2][0]);
  return spawned;
}

bool ExitStatus::success() const {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* name = ::sigabbrev_np(sig)) out += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(raw);
}

ExitStatus wait_for_exit(pid_t pid, bool group, const std::atomic<bool>& cancelled) {
  ExitStatus status;
  bool killed = false;
  while (true) {
    const pid_t done = ::waitpid(pid, &status.raw, killed ? 0 : WNOHANG);
    if (done == pid) return status;
    if (done < 0) {
      if (errno == EINTR) continue;
      throw os_error("waiting for process " + std::to_string(pid), errno);
    }
    if (cancelled.load()) {
      kill_child(pid, group);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

Captured run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const Limits& limits, const std::atomic<bool>& cancelled,
                      const std::string& context,
                      const std::optional<std::vector<std::string>>& environment) {
  SpawnOptions options;
  options.environment = environment;
  Spawned child = spawn(program, args, options, context);
  int exited_fd = exit_descriptor(child.pid);
  Captured result;
  const auto deadline = Clock::now() + limits.time;
  bool reaped = false;
  bool killed = false;
  std::size_t total = 0;
  char buffer[64 * 1024];

  auto stop = [&](Captured::Stop why) {
    result.stopped = why;
    kill_child(child.pid, true);
    killed = true;
  };

  while (child.out_fd >= 0 || child.err_fd >= 0 || !reaped) {
    if (!reaped) {
      const pid_t done = ::waitpid(child.pid, &result.status.raw, killed ? 0 : WNOHANG);
      if (done == child.pid) {
        reaped = true;
        close_fd(exited_fd);
        // The run is over when the child is: whatever it left behind in its group would
        // otherwise hold the pipes open.
        kill_child(child.pid, true);
      } else if (done < 0 && errno != EINTR) {
        const int e = errno;
        kill_child(child.pid, true);
        close_fd(child.out_fd);
        close_fd(child.err_fd);
        close_fd(exited_fd);
        throw os_error("waiting for process " + std::to_string(child.pid), e);
      }
    }
    if (killed) {
      // Nothing more is read from a stopped run; the loop only reaps it.
      close_fd(child.out_fd);
      close_fd(child.err_fd);
      close_fd(exited_fd);
      continue;
    }
    if (cancelled.load()) {
      stop(Captured::Stop::Cancelled);
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      stop(Captured::Stop::TimeLimit);
      continue;
    }

    pollfd fds[3] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}, {exited_fd, POLLIN, 0}};
    const auto wait = std::min<Clock::duration>(deadline - now, poll_interval);
    const int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    const int ready = ::poll(fds, 3, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      const int e = errno;
      stop(Captured::Stop::Cancelled);
      while (::waitpid(child.pid, &result.status.raw, 0) < 0 && errno == EINTR) {
      }
      close_fd(child.out_fd);
      close_fd(child.err_fd);
      close_fd(exited_fd);
      throw os_error("reading the output of process " + std::to_string(child.pid), e);
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int& fd = i == 0 ? child.out_fd : child.err_fd;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close_fd(fd);
        continue;
      }
      const std::size_t room = limits.output_bytes - total;
      const std::size_t kept = std::min(static_cast<std::size_t>(n), room);
      (i == 0 ? result.out : result.err).append(buffer, kept);
      total += kept;
      if (static_cast<std::size_t>(n) > room) {
        stop(Captured::Stop::OutputLimit);
        break;
      }
    }
  }
  return result;
}

}  // namespace sorvanel::process
