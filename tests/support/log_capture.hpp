#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace sorvanel::testing {

// The lines one log target writes while this lives, in the program's line layout. Captures
// may nest: each removes only its own sink.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::string target_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace sorvanel::testing
