// A message as the program sees it: id, chat (kind, id, name), sender, outgoing flag, text (or
// caption), the id it replies to, and its media.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/client/entities.hpp"
#include "mtproto/client/media.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {

struct Message {
  std::int32_t id = 0;
  Chat chat;
  std::optional<Chat> sender;  // absent for posts of a channel without a signature
  bool outgoing = false;
  std::string text;
  std::optional<std::int32_t> reply_to_id;
  std::optional<Media> media;
  std::int32_t date = 0;
  std::optional<std::int32_t> edit_date;
};

// Builds a message from what the server sent. `self_id` is the signed-in account. The sender:
// a channel post (the `post` flag, or a channel message without from_id) speaks for the
// channel, also when it carries `out`; otherwise from_id, and without one the account when
// `out` is set and the other user of a private chat when not. Nothing for messageEmpty and
// service messages.
std::optional<Message> message_from(const tl::api::Message* message, const EntityCache& entities,
                                    std::int64_t self_id);

// The reply-to id of a reply header in the chat `chat`, when it points at a message of that
// chat; a reply into another chat (reply_to_peer_id naming it) is none.
std::optional<std::int32_t> reply_to_id_of(const tl::api::MessageReplyHeader* header, PeerRef chat);

}  // namespace mtproto::client
