// What sending a message and sending a document share. Internal to the client layer.
#pragma once

#include <cstdint>
#include <optional>

#include "mtproto/client/client_impl.hpp"

namespace mtproto::client {

// How to address `chat`: its own access hash when it carries one, else what the cache knows.
tl::Ptr<tl::api::InputPeer> input_peer_of(ClientImpl& client, const Chat& chat);

// The message among the updates that answered a send with `random_id`.
std::optional<Message> sent_message(ClientImpl& client, const tl::api::Updates& updates,
                                    std::int64_t random_id);

}  // namespace mtproto::client
