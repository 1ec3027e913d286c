#pragma once

#include <compare>
#include <cstdint>

namespace sorvanel::handlers {

// One message: its chat's id and its id there (message ids are unique only within a chat).
struct MessageKey {
  std::int64_t chat_id = 0;
  std::int32_t message_id = 0;
  auto operator<=>(const MessageKey&) const = default;
};

}  // namespace sorvanel::handlers
