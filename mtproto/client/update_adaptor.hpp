// Every form of Updates the server sends (pushed, or as the answer to a request) turned into
// the one full form before anything reads it, as the updates page asks: updateShortMessage,
// updateShortChatMessage and updateShortSentMessage become the updateNewMessage they stand for,
// updateShort and updates become the contents of an updatesCombined. So the update box, the
// entity cache and the reading of a sent message each meet one form.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mtproto/client/chat.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {

// An Updates object in its full form: the contents of an updatesCombined, or word that too
// much is pending to be pushed (updatesTooLong: the difference must be fetched).
struct FullUpdates {
  bool too_long = false;
  std::int32_t date = 0;
  // The seq of the whole (0: not ordered, as for updateShort and the short forms).
  std::int32_t seq_start = 0, seq = 0;
  std::vector<tl::Ptr<tl::api::Update>> updates;
  std::vector<tl::Ptr<tl::api::User>> users;
  std::vector<tl::Ptr<tl::api::Chat>> chats;
};

// What a send of ours asked for. Its short answer, updateShortSentMessage, names the new
// message by id and date only: the chat, the text and the reply come from the request.
struct SentRequest {
  PeerRef chat;
  std::string_view text;
  std::optional<std::int32_t> reply_to;
};

// The full form of `updates`. A private chat's short message keeps from_id empty: the sender
// follows from `out`, the account or the other user. A short answer to a send without `sent`
// becomes a messageEmpty of that id, which still moves the counter.
FullUpdates full_form(tl::Ptr<tl::api::Updates> updates, const SentRequest* sent = nullptr);

}  // namespace mtproto::client
