#include "support/log_capture.hpp"

#include "logging.hpp"

namespace sorvanel::testing {

LogCapture::LogCapture(const std::string& target)
    : target_(target), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
  sink_->set_formatter(std::make_unique<logging::LineFormatter>(false));
  logging::get(target_)->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logging::get(target_)->sinks();
  std::erase(sinks, sink_);
}

}  // namespace sorvanel::testing
