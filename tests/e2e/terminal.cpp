#include "e2e/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "e2e/child_process.hpp"

namespace sorvanel::testing {

Terminal::Terminal(const std::filesystem::path& binary, const std::filesystem::path& dir,
                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = binary.string();
  char* argv[] = {path.data(), nullptr};
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = 160;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
}

Terminal::~Terminal() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool Terminal::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (screen_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // the program ended
    screen_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void Terminal::type(const std::string& keys) {
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

int Terminal::interrupt() {
  using namespace std::chrono_literals;
  // Start-up goes on after a dialogue; the interrupt counts once the program waits for it.
  for (int i = 0; i < 1000 && !is_catching(pid_, SIGINT); ++i) {
    read_until("\x01 never", 10ms);
  }
  ::kill(pid_, SIGINT);
  read_until("\x01 never", 5s);  // drain what it still writes
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

int Terminal::wait(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      read_until("\x01 never", 100ms);  // what is left in the terminal
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    read_until("\x01 never", 10ms);
  }
  return -1;
}

}  // namespace sorvanel::testing
