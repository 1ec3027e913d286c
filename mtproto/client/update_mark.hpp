// Where the counter of a new message handed to the program stood before it: the account's pts
// (channel 0) or a channel's. Until the program has finished with the message, a saved state
// stays at or before this point.
#pragma once

#include <cstdint>

namespace mtproto::client {

struct UpdateMark {
  std::int64_t channel_id = 0;
  std::int32_t pts_before = 0;
  bool operator==(const UpdateMark&) const = default;
};

}  // namespace mtproto::client
