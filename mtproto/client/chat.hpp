// A chat as plain values (kind, bare id, name, how to address it) and the peer reference of a
// message or dialog: what crosses from the client to the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mtproto::client {

enum class ChatKind { user, group, channel };

// A chat as the program sees it. `id` is the bare peer id: the user id of a private chat, the
// chat id of a basic group, the channel id of a channel or supergroup.
struct Chat {
  ChatKind kind = ChatKind::user;
  std::int64_t id = 0;
  std::string name;  // a user's first name, a group's or channel's title
  std::optional<std::string> username;
  std::int64_t access_hash = 0;  // users and channels
  bool has_access_hash = false;
  bool megagroup = false;  // a supergroup (kind channel)
  bool self = false;       // the signed-in account
  bool bot = false;

  bool operator==(const Chat&) const = default;
};

// The peer of a message or dialog: kind and bare id.
struct PeerRef {
  ChatKind kind = ChatKind::user;
  std::int64_t id = 0;
  bool operator==(const PeerRef&) const = default;
};

// "user", "group" or "channel".
const char* kind_name(ChatKind kind);

}  // namespace mtproto::client
