// The users and chats the client has seen, by their bare ids, so that any chat met in an answer
// or an update can be addressed later (its access hash) and named (first name or title).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mtproto/client/chat.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {

// The kind and bare id of a peer; nothing for an absent one.
std::optional<PeerRef> peer_ref(const tl::api::Peer* peer);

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
