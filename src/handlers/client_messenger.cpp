#include "handlers/client_messenger.hpp"

#include "error.hpp"
#include "mtproto/sender/error.hpp"

namespace sorvanel::handlers {
namespace {

namespace asio = boost::asio;
namespace lib = mtproto::client;

ChatKind to_kind(lib::ChatKind kind) {
  switch (kind) {
    case lib::ChatKind::user:
      return ChatKind::User;
    case lib::ChatKind::group:
      return ChatKind::Group;
    case lib::ChatKind::channel:
      return ChatKind::Channel;
  }
  return ChatKind::User;
}

MediaKind to_kind(lib::MediaKind kind) {
  switch (kind) {
    case lib::MediaKind::photo:
      return MediaKind::Photo;
    case lib::MediaKind::document:
      return MediaKind::Document;
    case lib::MediaKind::sticker:
      return MediaKind::Sticker;
    case lib::MediaKind::contact:
      return MediaKind::Contact;
    case lib::MediaKind::other:
      break;
  }
  return MediaKind::Other;
}

Chat to_handler_chat(const lib::Chat& chat) {
  return Chat{to_kind(chat.kind), chat.id, chat.name, chat};
}

Media to_handler_media(const lib::Media& media) {
  Media out;
  out.kind = to_kind(media.kind);
  if (media.document) out.mime_type = media.document->mime_type;
  const std::int64_t size = media.size();
  out.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  if (const std::optional<lib::FileLocation> location = media.file_location()) {
    out.location = location->debug();
  }
  out.native = media;
  return out;
}

// The library's object that rides along with one of ours; its absence is a fault of the
// program, not of the peer.
template <typename T>
const T& native_of(const std::any& native, const char* what) {
  const T* object = std::any_cast<T>(&native);
  if (object == nullptr) throw Error(std::string("no Telegram object behind this ") + what);
  return *object;
}

// Telegram's error answer to a send or edit refuses that one request, unless it says that the
// account's authorization is gone: 401 (the key is not signed in, the session was terminated,
// the account deactivated) or AUTH_KEY_DUPLICATED (the session was used from two places at
// once and must be dropped). After those no request of the run can succeed.
bool refuses_only_this_request(const mtproto::sender::RpcError& e) {
  return e.code != 401 && e.message != "AUTH_KEY_DUPLICATED";
}

Refusal refusal(const mtproto::sender::RpcError& e, const std::string& what) {
  return Refusal(
      e.code, e.message,
      "Telegram refused " + what + ": " + e.message + " (code " + std::to_string(e.code) + ")");
}

}  // namespace

Message to_handler_message(const lib::Message& message) {
  Message out;
  out.id = message.id;
  out.chat = to_handler_chat(message.chat);
  out.outgoing = message.outgoing;
  if (message.sender) out.sender_id = message.sender->id;
  out.text = message.text;
  out.reply_to_id = message.reply_to_id;
  if (message.media) out.media = to_handler_media(*message.media);
  out.native = message;
  return out;
}

asio::awaitable<std::int64_t> ClientMessenger::own_user_id() {
  const lib::Chat me = co_await client_.get_me();
  co_return me.id;
}

asio::awaitable<std::optional<Message>> ClientMessenger::next_update() {
  const lib::Update update = co_await client_.next_update();
  if (update.kind != lib::Update::Kind::new_message || !update.message) co_return std::nullopt;
  co_return to_handler_message(*update.message);
}

asio::awaitable<void> ClientMessenger::send_message(const Chat& chat, std::string text,
                                                    std::optional<std::int32_t> reply_to) {
  const lib::Chat& target = native_of<lib::Chat>(chat.native, "chat");
  try {
    co_await client_.send_message(target, std::move(text), reply_to);
  } catch (const mtproto::sender::RpcError& e) {
    if (!refuses_only_this_request(e)) throw;
    std::string what = "the message";
    if (reply_to) what = "the reply to message " + std::to_string(*reply_to);
    throw refusal(e, what);
  }
}

asio::awaitable<void> ClientMessenger::edit_message(const Chat& chat, std::int32_t message_id,
                                                    std::string text) {
  const lib::Chat& target = native_of<lib::Chat>(chat.native, "chat");
  try {
    co_await client_.edit_message(target, message_id, std::move(text));
  } catch (const mtproto::sender::RpcError& e) {
    if (!refuses_only_this_request(e)) throw;
    throw refusal(e, "the edit of message " + std::to_string(message_id));
  }
}

asio::awaitable<std::optional<Message>> ClientMessenger::replied_to_message(
    const Message& message) {
  const lib::Message& original = native_of<lib::Message>(message.native, "message");
  const std::optional<lib::Message> replied = co_await client_.get_reply_to_message(original);
  if (!replied) co_return std::nullopt;
  co_return to_handler_message(*replied);
}

asio::awaitable<void> ClientMessenger::download_to_file(const Media& media,
                                                        std::filesystem::path path) {
  const lib::Media& original = native_of<lib::Media>(media.native, "media item");
  co_await client_.download_media(original, std::move(path));
}

}  // namespace sorvanel::handlers
