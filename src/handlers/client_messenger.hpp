#pragma once

#include "handlers/messenger.hpp"
#include "mtproto/client/client.hpp"

// The connected Telegram client as the handlers see it.
namespace sorvanel::handlers {

// The library's message in the handlers' terms; the library's objects ride along so that
// replies, edits and downloads can address them again.
Message to_handler_message(const mtproto::client::Message& message);

class ClientMessenger final : public Messenger {
 public:
  // A copy of the handle; it shares the connection of the caller's.
  explicit ClientMessenger(mtproto::client::Client client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::int64_t> own_user_id() override;
  boost::asio::awaitable<std::optional<Message>> next_update() override;
  boost::asio::awaitable<void> send_message(const Chat& chat, std::string text,
                                            std::optional<std::int32_t> reply_to) override;
  boost::asio::awaitable<void> edit_message(const Chat& chat, std::int32_t message_id,
                                            std::string text) override;
  boost::asio::awaitable<std::optional<Message>> replied_to_message(
      const Message& message) override;
  boost::asio::awaitable<void> download_to_file(const Media& media,
                                                std::filesystem::path path) override;

 private:
  mtproto::client::Client client_;
};

}  // namespace sorvanel::handlers
