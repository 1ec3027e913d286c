#include "mtproto/client/convert.hpp"

namespace mtproto::client {

namespace api = tl::api;

std::optional<std::int32_t> reply_to_id_of(const api::MessageReplyHeader* header, PeerRef chat) {
  const auto* reply = tl::as<api::messageReplyHeader>(header);
  if (reply == nullptr) return std::nullopt;
  if (const std::optional<PeerRef> other = peer_ref(reply->reply_to_peer_id.get());
      other && *other != chat) {
    return std::nullopt;  // a reply or quote across chats
  }
  return reply->reply_to_msg_id;
}

std::optional<Message> message_from(const api::Message* message, const EntityCache& entities,
                                    std::int64_t self_id) {
  const auto* m = tl::as<api::message>(message);
  if (m == nullptr) return std::nullopt;
  const std::optional<PeerRef> peer = peer_ref(m->peer_id.get());
  if (!peer) return std::nullopt;

  Message out;
  out.id = m->id;
  out.chat = entities.chat_or_bare(*peer);
  out.outgoing = m->out;
  out.text = m->message;
  out.reply_to_id = reply_to_id_of(m->reply_to.get(), *peer);
  out.date = m->date;
  out.edit_date = m->edit_date;
  out.forwarded = m->fwd_from != nullptr;
  out.media = media_from(m->media.get());
  if (out.media) out.media->origin = MediaOrigin{*peer, m->id};

  const std::optional<PeerRef> from = peer_ref(m->from_id.get());
  if (peer->kind == ChatKind::channel && (m->post || !from)) {
    // A broadcast post speaks for the channel, even the ones the account wrote (`out`).
    out.sender = out.chat;
  } else if (from) {
    out.sender = entities.chat_or_bare(*from);
  } else if (m->out) {
    // Private chats and basic groups may leave from_id out: what we sent, the account wrote.
    out.sender = entities.chat_or_bare({ChatKind::user, self_id});
  } else if (peer->kind == ChatKind::user) {
    out.sender = out.chat;
  }
  return out;
}

}  // namespace mtproto::client
