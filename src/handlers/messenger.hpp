#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "mtproto/client/message.hpp"

// What the handlers need of Telegram. The connected client plugs in by implementing Messenger;
// the handlers see nothing else of the client library than its plain records of chats,
// messages and media, so they can be driven by any implementation of it.
namespace sorvanel::handlers {

using mtproto::client::Chat;
using mtproto::client::ChatKind;
using mtproto::client::Media;
using mtproto::client::MediaKind;
using mtproto::client::Message;

// Chat id -> chat name, built from the dialog list at start-up.
using ChatMap = std::map<std::int64_t, std::string>;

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

  // The next new message, in the order Telegram sent them; suspends until there is one. The
  // client keeps every other kind of update to itself and never gives nothing; callers skip
  // nothing all the same (a stand-in may give it for another kind of update).
  virtual boost::asio::awaitable<std::optional<Message>> next_update() = 0;
  // The program has finished with a message that next_update gave: it is answered, needs no
  // answer, or will not get one. Until then a restart hands it over again. Messages may finish
  // in any order, each once.
  virtual void update_finished(const Message& message) { (void)message; }

  // Posts a plain-text message (no formatting entities), as a reply when `reply_to` is set, and
  // gives the posted message's id. Throws Refusal when Telegram refuses this message.
  virtual boost::asio::awaitable<std::int32_t> send_message(
      const Chat& chat, std::string text, std::optional<std::int32_t> reply_to) = 0;

  // Posts `content` as a document file named `file_name` of type `mime_type`, as a reply when
  // `reply_to` is set, and gives the posted message's id. Throws Refusal when Telegram refuses
  // it.
  virtual boost::asio::awaitable<std::int32_t> send_file(const Chat& chat, std::string file_name,
                                                         std::string mime_type, std::string content,
                                                         std::optional<std::int32_t> reply_to) = 0;

  // Replaces the text of one of the account's messages. Throws Refusal when Telegram refuses
  // this edit.
  virtual boost::asio::awaitable<void> edit_message(const Chat& chat, std::int32_t message_id,
                                                    std::string text) = 0;

  // The message that `message` replies to; nothing when it is no reply or the earlier message
  // is gone.
  virtual boost::asio::awaitable<std::optional<Message>> replied_to_message(
      const Message& message) = 0;

  // Hears how many bytes of a download are in its file so far.
  using DownloadProgress = std::function<void(std::int64_t written)>;
  // Writes the media's bytes to `path` (created or truncated), telling `progress` (which may be
  // empty) as they come.
  virtual boost::asio::awaitable<void> download_to_file(const Media& media,
                                                        std::filesystem::path path,
                                                        DownloadProgress progress) = 0;
};

}  // namespace sorvanel::handlers
