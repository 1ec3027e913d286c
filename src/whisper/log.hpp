// The whisper module's logger.
#pragma once

#include <memory>

#include "logging.hpp"

namespace sorvanel::whisper {

inline std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::target::whisper);
}

}  // namespace sorvanel::whisper
