#include "support/minisign_tool.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace sorvanel::testing {

void run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error(argv[0] + " did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
}

MinisignKey minisign_generate(const std::filesystem::path& dir) {
  const auto pub = dir / "test.pub";
  const auto sec = dir / "test.key";
  run_program({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", sec.string()});
  const std::string text = read_file(pub);
  // Second line: the key itself.
  const std::size_t start = text.find('\n') + 1;
  const std::size_t end = text.find('\n', start);
  return {sec, text.substr(start, end - start)};
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
  std::vector<std::string> argv = {"minisign", "-S",         "-s", key.secret_key_file.string(),
                                   "-m",       file.string()};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  run_program(argv);
  return read_file(file.string() + ".minisig");
}

}  // namespace sorvanel::testing
