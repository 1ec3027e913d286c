#include "mtproto/client/entities.hpp"

#include "mtproto/client/error.hpp"

namespace mtproto::client {

namespace api = tl::api;

std::optional<PeerRef> peer_ref(const api::Peer* peer) {
  if (const auto* u = tl::as<api::peerUser>(peer)) return PeerRef{ChatKind::user, u->user_id};
  if (const auto* c = tl::as<api::peerChat>(peer)) return PeerRef{ChatKind::group, c->chat_id};
  if (const auto* ch = tl::as<api::peerChannel>(peer)) {
    return PeerRef{ChatKind::channel, ch->channel_id};
  }
  return std::nullopt;
}

const char* kind_name(ChatKind kind) {
  switch (kind) {
    case ChatKind::user:
      return "user";
    case ChatKind::group:
      return "group";
    case ChatKind::channel:
      return "channel";
  }
  return "chat";
}

std::uint64_t EntityCache::key(PeerRef peer) {
  // Ids of different kinds may coincide; the kind goes into the top bits.
  return (static_cast<std::uint64_t>(peer.kind) << 62) ^ static_cast<std::uint64_t>(peer.id);
}

void EntityCache::add(const Chat& chat) {
  auto [it, inserted] = chats_.try_emplace(key({chat.kind, chat.id}), chat);
  if (inserted) return;
  Chat& known = it->second;
  if (known.has_access_hash && !chat.has_access_hash) {
    // A "min" record: what it says may be newer, but the full record's hash and the fields it
    // leaves out stay.
    Chat merged = chat;
    merged.access_hash = known.access_hash;
    merged.has_access_hash = true;
    if (merged.name.empty()) merged.name = known.name;
    if (!merged.username) merged.username = known.username;
    merged.self = merged.self || known.self;
    known = std::move(merged);
    return;
  }
  known = chat;
}

void EntityCache::add_users(const std::vector<tl::Ptr<api::User>>& users) {
  for (const auto& u : users) {
    if (const auto* user = tl::as<api::user>(u)) add_user(*user);
  }
}

void EntityCache::add_user(const api::user& user) {
  Chat chat;
  chat.kind = ChatKind::user;
  chat.id = user.id;
  chat.name = user.first_name.value_or("");
  chat.username = user.username;
  chat.self = user.self;
  chat.bot = user.bot;
  if (user.access_hash && !user.min) {
    chat.access_hash = *user.access_hash;
    chat.has_access_hash = true;
  }
  if (auto known = find({ChatKind::user, user.id})) {
    // A min user carries only what is public; keep a fuller earlier record.
    if (user.min) {
      if (chat.name.empty()) chat.name = known->name;
      if (!chat.username) chat.username = known->username;
    }
    chat.self = chat.self || known->self;
  }
  add(chat);
}

void EntityCache::add_chats(const std::vector<tl::Ptr<api::Chat>>& chats) {
  for (const auto& c : chats) {
    Chat chat;
    if (const auto* group = tl::as<api::chat>(c)) {
      chat.kind = ChatKind::group;
      chat.id = group->id;
      chat.name = group->title;
    } else if (const auto* forbidden = tl::as<api::chatForbidden>(c)) {
      chat.kind = ChatKind::group;
      chat.id = forbidden->id;
      chat.name = forbidden->title;
    } else if (const auto* channel = tl::as<api::channel>(c)) {
      chat.kind = ChatKind::channel;
      chat.id = channel->id;
      chat.name = channel->title;
      chat.username = channel->username;
      chat.megagroup = channel->megagroup;
      if (channel->access_hash && !channel->min) {
        chat.access_hash = *channel->access_hash;
        chat.has_access_hash = true;
      }
    } else if (const auto* gone = tl::as<api::channelForbidden>(c)) {
      chat.kind = ChatKind::channel;
      chat.id = gone->id;
      chat.name = gone->title;
      chat.megagroup = gone->megagroup;
      chat.access_hash = gone->access_hash;
      chat.has_access_hash = true;
    } else {
      continue;
    }
    add(chat);
  }
}

std::optional<Chat> EntityCache::find(PeerRef peer) const {
  auto it = chats_.find(key(peer));
  if (it == chats_.end()) return std::nullopt;
  return it->second;
}

bool EntityCache::addressable(PeerRef peer) const {
  const std::optional<Chat> chat = find(peer);
  if (!chat) return false;
  return peer.kind == ChatKind::group || chat->self || chat->has_access_hash;
}

Chat EntityCache::chat_or_bare(PeerRef peer) const {
  if (auto chat = find(peer)) return *chat;
  Chat bare;
  bare.kind = peer.kind;
  bare.id = peer.id;
  return bare;
}

tl::Ptr<api::InputPeer> EntityCache::input_peer(PeerRef peer) const {
  const std::optional<Chat> chat = find(peer);
  switch (peer.kind) {
    case ChatKind::group: {
      auto input = tl::make<api::inputPeerChat>();
      input->chat_id = peer.id;
      return input;
    }
    case ChatKind::user: {
      if (chat && chat->self) return tl::make<api::inputPeerSelf>();
      if (!chat || !chat->has_access_hash) break;
      auto input = tl::make<api::inputPeerUser>();
      input->user_id = peer.id;
      input->access_hash = chat->access_hash;
      return input;
    }
    case ChatKind::channel: {
      if (!chat || !chat->has_access_hash) break;
      auto input = tl::make<api::inputPeerChannel>();
      input->channel_id = peer.id;
      input->access_hash = chat->access_hash;
      return input;
    }
  }
  throw ClientError(ClientErrorKind::not_found, std::string("unknown ") + kind_name(peer.kind) +
                                                    " " + std::to_string(peer.id) +
                                                    ": it has not been seen by this client");
}

tl::Ptr<api::InputChannel> EntityCache::input_channel(std::int64_t channel_id) const {
  const std::optional<Chat> chat = find({ChatKind::channel, channel_id});
  if (!chat || !chat->has_access_hash) {
    throw ClientError(ClientErrorKind::not_found, "unknown channel " + std::to_string(channel_id) +
                                                      ": it has not been seen by this client");
  }
  auto input = tl::make<api::inputChannel>();
  input->channel_id = channel_id;
  input->access_hash = chat->access_hash;
  return input;
}

}  // namespace mtproto::client
