#include "handlers/client_messenger.hpp"

#include "mtproto/sender/error.hpp"

namespace sorvanel::handlers {
namespace {

namespace asio = boost::asio;
namespace lib = mtproto::client;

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

// A request that got no answer because Telegram could not be reached in time (a long outage):
// that answer is lost, but the client keeps reconnecting and the other chats are still served.
bool lost_to_an_outage(const mtproto::sender::SenderError& e) {
  using Kind = mtproto::sender::SenderErrorKind;
  return e.kind() == Kind::timeout || e.kind() == Kind::connection_lost;
}

Refusal unreachable(const mtproto::sender::SenderError& e, const std::string& what) {
  return Refusal(0, "UNREACHABLE", "Telegram could not be reached for " + what + ": " + e.what());
}

}  // namespace

asio::awaitable<std::int64_t> ClientMessenger::own_user_id() {
  const lib::Chat me = co_await client_.get_me();
  co_return me.id;
}

asio::awaitable<std::optional<Message>> ClientMessenger::next_update() {
  lib::Update update = co_await client_.next_update();
  co_return std::move(update.message);
}

asio::awaitable<void> ClientMessenger::send_message(const Chat& chat, std::string text,
                                                    std::optional<std::int32_t> reply_to) {
  std::string what = "the message";
  if (reply_to) what = "the reply to message " + std::to_string(*reply_to);
  try {
    co_await client_.send_message(chat, std::move(text), reply_to);
  } catch (const mtproto::sender::RpcError& e) {
    if (!refuses_only_this_request(e)) throw;
    throw refusal(e, what);
  } catch (const mtproto::sender::SenderError& e) {
    if (!lost_to_an_outage(e)) throw;
    throw unreachable(e, what);
  }
}

asio::awaitable<void> ClientMessenger::edit_message(const Chat& chat, std::int32_t message_id,
                                                    std::string text) {
  const std::string what = "the edit of message " + std::to_string(message_id);
  try {
    co_await client_.edit_message(chat, message_id, std::move(text));
  } catch (const mtproto::sender::RpcError& e) {
    if (!refuses_only_this_request(e)) throw;
    throw refusal(e, what);
  } catch (const mtproto::sender::SenderError& e) {
    if (!lost_to_an_outage(e)) throw;
    throw unreachable(e, what);
  }
}

asio::awaitable<std::optional<Message>> ClientMessenger::replied_to_message(
    const Message& message) {
  std::optional<Message> replied = co_await client_.get_reply_to_message(message);
  co_return replied;
}

asio::awaitable<void> ClientMessenger::download_to_file(const Media& media,
                                                        std::filesystem::path path,
                                                        DownloadProgress progress) {
  co_await client_.download_media(media, std::move(path), std::move(progress));
}

}  // namespace sorvanel::handlers
