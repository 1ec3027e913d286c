// The update counters' keys: which sequence an update follows, and where a new message handed
// to the program stood in it.
#pragma once

#include <compare>
#include <cstdint>

namespace mtproto::client {

// Which counter an update follows: the account's pts (private chats and basic groups), its
// secondary qts (secret chats), or a channel's own pts.
struct UpdateEntry {
  enum class Kind : std::uint8_t { account, secondary, channel };
  Kind kind = Kind::account;
  std::int64_t channel_id = 0;  // a channel's; 0 for the others

  static constexpr UpdateEntry account() { return {}; }
  static constexpr UpdateEntry secondary() { return {Kind::secondary, 0}; }
  static constexpr UpdateEntry channel(std::int64_t id) { return {Kind::channel, id}; }
  bool is_channel() const noexcept { return kind == Kind::channel; }
  auto operator<=>(const UpdateEntry&) const = default;
};

// Where the counter of a new message handed to the program stood before it. Until the program
// has finished with the message, a saved state stays at or before this point.
struct UpdateMark {
  UpdateEntry entry;
  std::int32_t pts_before = 0;
  bool operator==(const UpdateMark&) const = default;
};

}  // namespace mtproto::client
