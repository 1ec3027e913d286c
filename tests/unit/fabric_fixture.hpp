#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "fabric/fabric.hpp"
#include "logging.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel::testing {

// The Fabric functions work in ./data of the working directory: each test gets a fresh one,
// and the module's log lines as "<level> <message>".
class FabricTest : public ::testing::Test {
 protected:
  FabricTest() : previous_dir_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %v");
    logging::get(fabric::log_target)->sinks().push_back(sink_);
  }
  ~FabricTest() override {
    auto& sinks = logging::get(fabric::log_target)->sinks();
    if (!console_sinks_.empty()) sinks = console_sinks_;
    std::erase(sinks, sink_);
    std::filesystem::current_path(previous_dir_);
  }

  // The error of `task`, which must fail.
  template <typename T>
  static std::string error_of(boost::asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  std::string log_text() const { return log_.str(); }
  // From here on the module's lines reach only the test's capture, not the console: for runs
  // that write megabytes.
  void quiet_console() {
    auto& sinks = logging::get(fabric::log_target)->sinks();
    if (console_sinks_.empty()) console_sinks_ = sinks;
    sinks = {sink_};
  }
  void clear_log() { log_.str(""); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path cached() const { return dir() / "data" / "fabric-linux-amd64"; }

  // Puts `script` where the download would leave the executable.
  void install(const std::string& script, unsigned mode = 0755) {
    std::filesystem::create_directories(dir() / "data");
    write_file(cached(), script);
    ::chmod(cached().c_str(), mode);
  }

  // The settings the tests hand to the functions; they start as the defaults.
 public:
  Settings settings;

 private:
  TempDir dir_;
  std::filesystem::path previous_dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<spdlog::sink_ptr> console_sinks_;  // saved by quiet_console()
};

}  // namespace sorvanel::testing
