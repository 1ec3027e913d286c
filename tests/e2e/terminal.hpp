#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace sorvanel::testing {

// A program on a pseudo-terminal, so that it sees a person's console: questions are answered
// by typing, and what it draws in place shows as the terminal receives it. The destructor
// kills and reaps a program that still runs.
class Terminal {
 public:
  Terminal(const std::filesystem::path& binary, const std::filesystem::path& dir,
           const std::map<std::string, std::string>& env);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until `needle` shows up in everything read so far; false at the time limit or end.
  bool read_until(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Types `keys` on the terminal ("\r" is the Enter key).
  void type(const std::string& keys);

  // Interrupts the program once it waits for SIGINT and waits for its end; its exit status,
  // or -1.
  int interrupt();

  // Waits for the program to end by itself, reading what it still writes; its exit status, or
  // -1 when it is still running at the limit or ended by a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything the terminal showed so far, with the line discipline's CR LF line ends.
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

}  // namespace sorvanel::testing
