// Child processes: what the child starts with, the limits of a captured run, cancellation.

#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "error.hpp"

namespace sorvanel::process {
namespace {

using namespace std::chrono_literals;

Captured sh(const std::string& script, Limits limits = {}) {
  const std::atomic<bool> never{false};
  return run_captured("/bin/sh", {"-c", script}, limits, never, "cannot start sh");
}

TEST(Process, ChildStartsCleanWhateverTheProgramHolds) {
  // The program ignores SIGPIPE, blocks a signal and has a descriptor open without
  // close-on-exec; the child must see none of it.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  const Captured run = sh("grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd");
  ::close(stray);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_NE(run.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << run.out;
  // glibc's posix_spawn leaves its two reserved signals (32 and 33, below SIGRTMIN) ignored in
  // every child; no other signal may be.
  const std::size_t ignored_at = run.out.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << run.out;
  const unsigned long long ignored = std::stoull(run.out.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << run.out;
  // ls has its own descriptor for the listing open, one more than the three streams.
  EXPECT_TRUE(run.out.ends_with("\n0\n1\n2\n3\n")) << run.out;
}

TEST(Process, StatusesAreDescribed) {
  EXPECT_EQ(sh("exit 0").status.describe(), "exit status: 0");
  EXPECT_EQ(sh("exit 7").status.describe(), "exit status: 7");
  EXPECT_FALSE(sh("exit 7").status.success());
  EXPECT_EQ(sh("kill -KILL $$").status.describe(), "signal: 9 (SIGKILL)");
}

TEST(Process, OutputPastTheLimitStopsTheRun) {
  const Captured run = sh("echo err >&2; head -c 100000 /dev/zero; sleep 300", {10s, 5000});
  EXPECT_EQ(run.stopped, Captured::Stop::OutputLimit);
  EXPECT_EQ(run.out.size() + run.err.size(), 5000u);
  EXPECT_EQ(run.status.describe(), "signal: 9 (SIGKILL)");

  const Captured within = sh("head -c 5000 /dev/zero", {10s, 5000});
  EXPECT_EQ(within.stopped, Captured::Stop::None);
  EXPECT_EQ(within.out.size(), 5000u);
}

TEST(Process, CancellationKillsTheChildSoon) {
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Captured run = run_captured("/bin/sleep", {"300"}, {}, cancelled, "sleep");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(run.stopped, Captured::Stop::Cancelled);
}

TEST(Process, ProgramThatCannotStartIsAnIoError) {
  const std::atomic<bool> never{false};
  try {
    run_captured("/nonexistent/fabric", {}, {}, never, "Failed to start");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Failed to start: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace sorvanel::process
