// What sending a message and sending a document share. Internal to the client layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mtproto/client/client_impl.hpp"

namespace mtproto::client {

// How to address `chat`: its own access hash when it carries one, else what the cache knows.
tl::Ptr<tl::api::InputPeer> input_peer_of(ClientImpl& client, const Chat& chat);

// The message among the updates that answered a send with `random_id`.
std::optional<Message> sent_message(ClientImpl& client, const FullUpdates& updates,
                                    std::int64_t random_id);

// The answer to a send of ours to `chat` with `random_id`: its users and chats remembered, its
// counters taken, the message it made noted as our own and returned. `sent` stands for what
// the request asked when the answer only names the message by id (updateShortSentMessage).
// Throws when the answer holds no message; `method` names the request in that error.
Message take_sent(ClientImpl& client, tl::Ptr<tl::api::Updates> answer, const Chat& chat,
                  std::int64_t random_id, const SentRequest& sent, std::string_view method);

}  // namespace mtproto::client
