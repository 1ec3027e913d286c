#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e/child_process.hpp"

// whisper.cpp's own whisper-server, built from the pinned source, run on 127.0.0.1 as the
// recognition server of the tests and benchmarks.
namespace sorvanel::testing {

class WhisperServerProcess {
 public:
  // Starts it with the model file and thread count (the local recogniser's, for the same
  // results) on a free port, and waits until it answers, at most 30 s (a failed test then).
  WhisperServerProcess(const std::filesystem::path& model, int threads);
  ~WhisperServerProcess();
  WhisperServerProcess(const WhisperServerProcess&) = delete;
  WhisperServerProcess& operator=(const WhisperServerProcess&) = delete;

  // "http://127.0.0.1:<port>", SORVANEL_WHISPER_SERVER's value.
  std::string url() const;
  // Ends it (SIGTERM) and waits; its port then refuses connections.
  void stop();
  // What it printed so far, for failure messages.
  std::string output() const;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace sorvanel::testing
