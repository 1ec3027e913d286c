#include "mtproto/client/update_adaptor.hpp"

namespace mtproto::client {

namespace api = tl::api;

namespace {

tl::Ptr<api::Peer> peer_of(PeerRef chat) {
  switch (chat.kind) {
    case ChatKind::user: {
      auto peer = tl::make<api::peerUser>();
      peer->user_id = chat.id;
      return peer;
    }
    case ChatKind::group: {
      auto peer = tl::make<api::peerChat>();
      peer->chat_id = chat.id;
      return peer;
    }
    case ChatKind::channel: {
      auto peer = tl::make<api::peerChannel>();
      peer->channel_id = chat.id;
      return peer;
    }
  }
  return nullptr;
}

FullUpdates one(tl::Ptr<api::Update> update, std::int32_t date) {
  FullUpdates full;
  full.date = date;
  full.updates.push_back(std::move(update));
  return full;
}

FullUpdates new_message(tl::Ptr<api::Message> message, std::int32_t pts, std::int32_t pts_count,
                        std::int32_t date) {
  auto update = tl::make<api::updateNewMessage>();
  update->message = std::move(message);
  update->pts = pts;
  update->pts_count = pts_count;
  return one(std::move(update), date);
}

// updateShortMessage and updateShortChatMessage share these fields.
template <class Short>
tl::Ptr<api::message> message_of(Short& shortened, tl::Ptr<api::Peer> chat,
                                 tl::Ptr<api::Peer> from) {
  auto message = tl::make<api::message>();
  message->out = shortened.out;
  message->mentioned = shortened.mentioned;
  message->media_unread = shortened.media_unread;
  message->silent = shortened.silent;
  message->id = shortened.id;
  message->from_id = std::move(from);
  message->peer_id = std::move(chat);
  message->fwd_from = std::move(shortened.fwd_from);
  message->via_bot_id = shortened.via_bot_id;
  message->reply_to = std::move(shortened.reply_to);
  message->date = shortened.date;
  message->message = std::move(shortened.message);
  message->entities = std::move(shortened.entities);
  message->ttl_period = shortened.ttl_period;
  return message;
}

tl::Ptr<api::Message> sent_message_of(api::updateShortSentMessage& shortened,
                                      const SentRequest* sent) {
  if (sent == nullptr) {
    auto empty = tl::make<api::messageEmpty>();
    empty->id = shortened.id;
    return empty;
  }
  auto message = tl::make<api::message>();
  message->out = true;
  message->id = shortened.id;
  message->peer_id = peer_of(sent->chat);
  message->date = shortened.date;
  message->message = std::string(sent->text);
  message->media = std::move(shortened.media);
  message->entities = std::move(shortened.entities);
  message->ttl_period = shortened.ttl_period;
  if (sent->reply_to) {
    auto reply = tl::make<api::messageReplyHeader>();
    reply->reply_to_msg_id = sent->reply_to;
    message->reply_to = std::move(reply);
  }
  return message;
}

}  // namespace

FullUpdates full_form(tl::Ptr<api::Updates> updates, const SentRequest* sent) {
  FullUpdates full;
  if (!updates) return full;
  switch (updates->constructor_id()) {
    case api::updatesTooLong::ID:
      full.too_long = true;
      return full;
    case api::updateShortMessage::ID: {
      auto& m = static_cast<api::updateShortMessage&>(*updates);
      auto chat = tl::make<api::peerUser>();
      chat->user_id = m.user_id;
      return new_message(message_of(m, std::move(chat), nullptr), m.pts, m.pts_count, m.date);
    }
    case api::updateShortChatMessage::ID: {
      auto& m = static_cast<api::updateShortChatMessage&>(*updates);
      auto chat = tl::make<api::peerChat>();
      chat->chat_id = m.chat_id;
      auto from = tl::make<api::peerUser>();
      from->user_id = m.from_id;
      return new_message(message_of(m, std::move(chat), std::move(from)), m.pts, m.pts_count,
                         m.date);
    }
    case api::updateShortSentMessage::ID: {
      auto& m = static_cast<api::updateShortSentMessage&>(*updates);
      return new_message(sent_message_of(m, sent), m.pts, m.pts_count, m.date);
    }
    case api::updateShort::ID: {
      auto& s = static_cast<api::updateShort&>(*updates);
      return one(std::move(s.update), s.date);
    }
    case api::updates::ID: {
      auto& u = static_cast<api::updates&>(*updates);
      full.date = u.date;
      full.seq_start = full.seq = u.seq;
      full.updates = std::move(u.updates);
      full.users = std::move(u.users);
      full.chats = std::move(u.chats);
      return full;
    }
    case api::updatesCombined::ID: {
      auto& c = static_cast<api::updatesCombined&>(*updates);
      full.date = c.date;
      full.seq_start = c.seq_start;
      full.seq = c.seq;
      full.updates = std::move(c.updates);
      full.users = std::move(c.users);
      full.chats = std::move(c.chats);
      return full;
    }
    default:
      return full;  // no form of Updates this layer knows
  }
}

}  // namespace mtproto::client
