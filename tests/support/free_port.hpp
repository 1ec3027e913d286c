#pragma once

#include <cstdint>

namespace sorvanel::testing {

// A TCP port on 127.0.0.1 that nothing listens on now, for a server a test starts a moment
// later (whisper-server, dante). Throws std::runtime_error when none can be had.
std::uint16_t free_port();

}  // namespace sorvanel::testing
