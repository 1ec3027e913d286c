/*
 * Converts between bytes and hex text and runs Python scripts as child processes for the tests.
 * run_python feeds a script through one pipe, collects its standard output through another and
 * then waits for its exit code. telethon_available is built on it and takes a successful import as
 * its answer.
 */
#include "mtproto/tests/support/test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace mtproto::crypto::test {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting; a digit left over at the end is
  // an error.
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int value = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (value < 0 || value > 15) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

ChildResult run_python(const std::string& script, std::string_view input,
                       const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  // O_CLOEXEC closes the original pipe ends in the child; the copies made by dup2 stay open.
  // Otherwise the child would hold the write end of its own input and not see its end.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

  std::vector<std::string> argv_strings = {"python3", "-c", script};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_strings, which must not change until the spawn is done.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  // While the parent kept this end open, the read loop below would not reach end of file.
  close(from_child[1]);
  if (spawned != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return {};
  }
  // The scripts read all of stdin before writing, so writing first cannot deadlock.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(to_child[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Gives the script the end of its input.
  close(to_child[1]);
  ChildResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(from_child[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(from_child[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and yields -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool telethon_available() {
  // The static runs the child once per process; later calls reuse the result.
  static const bool available = run_python("import telethon").exit_code == 0;
  return available;
}

}  // namespace mtproto::crypto::test
