/*
 * Runs a whisper-server child process for tests and hands out its base URL. The constructor picks
 * a port, launches the binary with it and polls /health over HTTP until it gets a 200. The
 * destructor goes through stop(), so a test need not call it.
 */
#include "whisper/whisper_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http.hpp"
#include "support/free_port.hpp"

namespace sorvanel::testing {
namespace {}  // namespace

WhisperServerProcess::WhisperServerProcess(const std::filesystem::path& model, int threads)
    : port_(free_port()) {
  ChildProcess::Options options;
  options.binary = WHISPER_SERVER_BINARY;
  options.args = {"-m",     model.string(), "-t",     std::to_string(threads),
                  "--host", "127.0.0.1",    "--port", std::to_string(port_)};
  options.working_dir = std::filesystem::temp_directory_path();
  options.env = ChildProcess::minimal_environment(options.working_dir);
  child_ = std::make_unique<ChildProcess>(options);
  // Ready once its health check answers (its own lines stay in its output buffer).
  for (int attempt = 0; attempt < 300; ++attempt) {
    // An HttpError or a status other than 200 both mean "not ready yet" and lead to another try;
    // other exceptions leave the constructor.
    try {
      http::Request health;
      health.url = url() + "/health";
      health.connect_timeout = std::chrono::seconds(1);
      health.total_timeout = std::chrono::seconds(2);
      if (http::get(health).status == 200) return;
    } catch (const http::HttpError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Records a non-fatal failure, so the constructor still completes and the test body goes on with
  // a server that never answered.
  ADD_FAILURE() << "whisper-server did not come up: " << output();
}

WhisperServerProcess::~WhisperServerProcess() {
  stop();
}

std::string WhisperServerProcess::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void WhisperServerProcess::stop() {
  if (!child_) return;
  // child_ is kept after the stop, so output() still reads from it.
  child_->send_signal(SIGTERM);
  (void)child_->wait(std::chrono::seconds(10));
}

std::string WhisperServerProcess::output() const {
  // All of stdout comes before stderr, so the order does not show which line was printed first.
  return child_ ? child_->stdout_text() + child_->stderr_text() : std::string();
}

}  // namespace sorvanel::testing
