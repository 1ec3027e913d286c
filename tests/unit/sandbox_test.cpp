#include "sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace sorvanel::sandbox {
namespace {

using testing::TempDir;

// Runs `checks` in a forked child, which applies the sandbox first; returns the number of the
// first check that failed (0: all passed). The child allocates nothing after the fork.
template <typename Checks>
int in_child(Checks checks) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(checks());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool refused(long result) {
  return result == -1 && errno == EPERM;
}

TEST(Sandbox, LeavesTheOpenFilesAndNothingElse) {
  TempDir dir;
  const std::string path = (dir.path() / "open").string();
  const std::string other = (dir.path() / "other").string();
  testing::write_file(other, "secret");
  const pid_t parent = ::getpid();
  const int failed = in_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return 1;
    try {
      confine_to_open_files();
    } catch (...) {
      return 2;
    }
    // What a conversion does with its files and its memory.
    if (::write(fd, "abc", 3) != 3 || ::lseek(fd, 0, SEEK_SET) != 0) return 3;
    char buffer[3];
    if (::read(fd, buffer, 3) != 3 || ::close(fd) != 0) return 4;
    void* memory =
        ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 5;
    // What it never may.
    if (::mprotect(memory, 1 << 20, PROT_READ | PROT_EXEC) != -1 || errno != EPERM) return 6;
    if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
            MAP_FAILED ||
        errno != EPERM) {
      return 7;
    }
    if (!refused(::open(other.c_str(), O_RDONLY))) return 8;
    if (!refused(::socket(AF_INET, SOCK_STREAM, 0))) return 9;
    if (!refused(::socket(AF_UNIX, SOCK_STREAM, 0))) return 10;
    if (!refused(::kill(parent, 0))) return 11;
    if (!refused(::fork())) return 12;
    if (!refused(::execl("/bin/true", "true", nullptr))) return 13;
    rlimit more{RLIM_INFINITY, RLIM_INFINITY};
    if (!refused(::setrlimit(RLIMIT_FSIZE, &more))) return 14;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

TEST(Sandbox, LimitsCannotBeRaisedAgain) {
  TempDir dir;
  const std::string path = (dir.path() / "file").string();
  const int failed = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    try {
      limit_resources({.file_bytes = 1000, .data_bytes = 0});
    } catch (...) {
      return 1;
    }
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      return 2;
    }
    rlimit more{2000, 2000};
    if (::setrlimit(RLIMIT_FSIZE, &more) != -1) return 3;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    static char bytes[1500];
    if (fd < 0 || ::write(fd, bytes, sizeof bytes) != 1000) return 4;
    if (::write(fd, bytes, 1) != -1 || errno != EFBIG) return 5;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace sorvanel::sandbox
