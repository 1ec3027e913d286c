#pragma once

#include <optional>

#include "handlers/ledger.hpp"
#include "handlers/messenger.hpp"

// A Messenger that enters into the ledger every message it posts, as soon as Telegram has
// confirmed it, so that the program never reads its own posts back, also after a restart.
// When it answers a message of a watched chat, that message is entered as finished with the
// first confirmed post: a crash afterwards repeats nothing that was shown.
namespace sorvanel::handlers {

class RecordingMessenger final : public Messenger {
 public:
  // `inner` and `ledger` must outlive this object.
  RecordingMessenger(Messenger& inner, Ledger& ledger, std::optional<MessageKey> answering = {})
      : inner_(inner), ledger_(ledger), answering_(answering) {}

  boost::asio::awaitable<std::int64_t> own_user_id() override;
  boost::asio::awaitable<std::optional<Message>> next_update() override;
  void update_finished(const Message& message) override;
  boost::asio::awaitable<std::int32_t> send_message(const Chat& chat, std::string text,
                                                    std::optional<std::int32_t> reply_to) override;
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
  void posted(const Chat& chat, std::int32_t id);

  Messenger& inner_;
  Ledger& ledger_;
  std::optional<MessageKey> answering_;
};

}  // namespace sorvanel::handlers
