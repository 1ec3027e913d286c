// A message as the program sees it: id, chat (kind, id, name), sender, outgoing flag, text (or
// caption), the id it replies to, its media, and whether it is forwarded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/client/chat.hpp"
#include "mtproto/client/media.hpp"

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
  bool forwarded = false;  // a copy of someone's message (`fwd_from` set), not written here
};

}  // namespace mtproto::client
