// Internal to the client: the plain records of chat.hpp, media.hpp and message.hpp built from
// the generated schema's objects, and a file location turned back into one.
#pragma once

#include <cstdint>
#include <optional>

#include "mtproto/client/entities.hpp"
#include "mtproto/client/media.hpp"
#include "mtproto/client/message.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {

// Nothing for messageMediaEmpty and absent media.
std::optional<Media> media_from(const tl::api::MessageMedia* media);
Document document_from(const tl::api::Document* document);
Photo photo_from(const tl::api::Photo* photo);

// The request's form of a file location (upload.getFile).
tl::Ptr<tl::api::InputFileLocation> input_location(const FileLocation& location);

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
