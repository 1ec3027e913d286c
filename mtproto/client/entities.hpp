// The users and chats the client has seen, by their bare ids, so that any chat met in an answer
// or an update can be addressed later (its access hash) and named (first name or title).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mtproto/tl/generated/api.hpp"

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

std::optional<PeerRef> peer_ref(const tl::api::Peer* peer);
const char* kind_name(ChatKind kind);

class EntityCache {
 public:
  // Takes every user and chat of an answer or update. A "min" constructor (no usable access
  // hash) never replaces what a full one taught us.
  void add_users(const std::vector<tl::Ptr<tl::api::User>>& users);
  void add_chats(const std::vector<tl::Ptr<tl::api::Chat>>& chats);
  void add_user(const tl::api::user& user);
  void add(const Chat& chat);

  std::optional<Chat> find(PeerRef peer) const;
  // Whether requests can name the chat: a basic group seen, a user or channel with a full
  // (not "min") record, the account itself.
  bool addressable(PeerRef peer) const;
  // The chat, or one with an empty name when it has not been seen.
  Chat chat_or_bare(PeerRef peer) const;

  // How to address a chat in requests. ClientError(not_found) when a user or channel has no
  // known access hash.
  tl::Ptr<tl::api::InputPeer> input_peer(PeerRef peer) const;
  tl::Ptr<tl::api::InputChannel> input_channel(std::int64_t channel_id) const;

  std::size_t size() const { return chats_.size(); }

 private:
  static std::uint64_t key(PeerRef peer);
  std::unordered_map<std::uint64_t, Chat> chats_;
};

}  // namespace mtproto::client
