#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "handlers/messenger.hpp"
#include "mtproto/client/client.hpp"

// The connected Telegram client as the handlers see it. The records the handlers hand back are
// the client's own: a chat is addressed by its access hash when it carries one, else by its
// kind and id through the client's cache of the chats it has seen.
namespace sorvanel::handlers {

class ClientMessenger final : public Messenger {
 public:
  // A copy of the handle; it shares the connection of the caller's.
  // `finished` (may be empty) hears of every update the program has finished with.
  explicit ClientMessenger(mtproto::client::Client client, std::function<void()> finished = {})
      : client_(std::move(client)), finished_(std::move(finished)) {}

  boost::asio::awaitable<std::int64_t> own_user_id() override;
  boost::asio::awaitable<std::optional<Message>> next_update() override;
  // A session saved from now on no longer repeats that message.
  void update_finished(const Message& message) override;
  boost::asio::awaitable<std::int32_t> send_message(const Chat& chat, std::string text,
                                                    std::optional<std::int32_t> reply_to) override;
  // The content goes through a temporary file (the upload reads its parts from a file), which
  // is removed when the document is sent or refused.
  boost::asio::awaitable<std::int32_t> send_file(const Chat& chat, std::string file_name,
                                                 std::string mime_type, std::string content,
                                                 std::optional<std::int32_t> reply_to) override;
  boost::asio::awaitable<void> edit_message(const Chat& chat, std::int32_t message_id,
                                            std::string text) override;
  boost::asio::awaitable<std::optional<Message>> replied_to_message(
      const Message& message) override;
  boost::asio::awaitable<void> download_to_file(const Media& media, std::filesystem::path path,
                                                DownloadProgress progress) override;

 private:
  mtproto::client::Client client_;
  std::function<void()> finished_;
  // The tickets of the messages in hand; one message may have come twice (a repeated
  // difference).
  std::map<std::pair<std::int64_t, std::int32_t>, std::vector<mtproto::client::UpdateTicket>>
      in_hand_;
};

}  // namespace sorvanel::handlers
