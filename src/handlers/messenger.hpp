#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"

// What the handlers need of Telegram, in the program's own terms. The connected client plugs
// in by implementing Messenger; the handlers see nothing else of the client library, so they
// can be driven by any implementation of it.
namespace sorvanel::handlers {

enum class ChatKind { User, Group, Channel };

struct Chat {
  ChatKind kind = ChatKind::User;
  std::int64_t id = 0;  // the bare peer id: user, basic group or channel id
  std::string name;     // a user's first name, a group's or channel's title
  // The client library's own chat object, which sends and edits address.
  std::any native;
};

// Chat id -> chat name, built from the dialog list at start-up.
using ChatMap = std::map<std::int64_t, std::string>;

enum class MediaKind { Photo, Document, Sticker, Contact, Other };

struct Media {
  MediaKind kind = MediaKind::Other;
  // Documents and stickers: the declared MIME type; absent for an empty document.
  std::optional<std::string> mime_type;
  // Bytes the file will have once downloaded: a photo's largest stored size, a document's
  // (or a sticker's document's) size; 0 when unknown or for other kinds.
  std::uint64_t size = 0;
  // Readable form of the file's location on Telegram; absent when there is no file to fetch
  // (an empty document, a contact, a poll...).
  std::optional<std::string> location;
  // The client library's own media object, which Messenger::download_to_file needs.
  std::any native;
};

struct Message {
  std::int32_t id = 0;
  Chat chat;
  bool outgoing = false;                    // sent by the signed-in account
  std::optional<std::int64_t> sender_id;    // absent for some channel posts
  std::string text;                         // the text, or a media message's caption
  std::optional<std::int32_t> reply_to_id;  // the message this one replies to
  std::optional<Media> media;
  // The client library's own message object, from which the replied-to message is fetched.
  std::any native;
};

// Telegram refused one send or edit: its error answer to that request (CHAT_WRITE_FORBIDDEN in
// a channel the account may not post in, MESSAGE_ID_INVALID for a message deleted meanwhile,
// SLOWMODE_WAIT_30, ...). Only that answer is lost: the connection and the account are fine,
// so the chat's refusal must not stop the other chats from being served. A revoked
// authorization is not a refusal; it stays a failure.
class Refusal : public Error {
 public:
  // `name` as Telegram sent it ("SLOWMODE_WAIT_30"), `code` its error code (400, 403, 420...).
  Refusal(std::int32_t code, std::string name, const std::string& message)
      : Error(message), code_(code), name_(std::move(name)) {}

  std::int32_t code() const { return code_; }
  const std::string& name() const { return name_; }

 private:
  std::int32_t code_;
  std::string name_;
};

// Every operation either completes, fails with an exception carrying a readable message, or
// is cancelled through the awaiting coroutine (an interrupt).
class Messenger {
 public:
  virtual ~Messenger() = default;

  // The signed-in account's user id.
  virtual boost::asio::awaitable<std::int64_t> own_user_id() = 0;

  // The next update, in the order they arrived: a new message, or nothing for every other
  // kind of update. Suspends until there is one.
  virtual boost::asio::awaitable<std::optional<Message>> next_update() = 0;

  // Posts a plain-text message (no formatting entities), as a reply when `reply_to` is set.
  // Throws Refusal when Telegram refuses this message.
  virtual boost::asio::awaitable<void> send_message(const Chat& chat, std::string text,
                                                    std::optional<std::int32_t> reply_to) = 0;

  // Replaces the text of one of the account's messages. Throws Refusal when Telegram refuses
  // this edit.
  virtual boost::asio::awaitable<void> edit_message(const Chat& chat, std::int32_t message_id,
                                                    std::string text) = 0;

  // The message that `message` replies to; nothing when it is no reply or the earlier message
  // is gone.
  virtual boost::asio::awaitable<std::optional<Message>> replied_to_message(
      const Message& message) = 0;

  // Writes the media's bytes to `path` (created or truncated).
  virtual boost::asio::awaitable<void> download_to_file(const Media& media,
                                                        std::filesystem::path path) = 0;
};

}  // namespace sorvanel::handlers
