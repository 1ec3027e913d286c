#include "handlers/recording_messenger.hpp"

#include <vector>

namespace sorvanel::handlers {

namespace asio = boost::asio;

void RecordingMessenger::posted(const Chat& chat, std::int32_t id) {
  std::vector<Ledger::Entry> entries{{Ledger::Kind::posted, {chat.id, id}}};
  if (answering_) entries.push_back({Ledger::Kind::finished, *answering_});
  ledger_.record(entries);
}

asio::awaitable<std::int64_t> RecordingMessenger::own_user_id() {
  return inner_.own_user_id();
}

asio::awaitable<std::optional<Message>> RecordingMessenger::next_update() {
  return inner_.next_update();
}

void RecordingMessenger::update_finished(const Message& message) {
  inner_.update_finished(message);
}

asio::awaitable<std::int32_t> RecordingMessenger::send_message(
    const Chat& chat, std::string text, std::optional<std::int32_t> reply_to) {
  asio::awaitable<std::int32_t> send = inner_.send_message(chat, std::move(text), reply_to);
  const std::int32_t id = co_await std::move(send);
  posted(chat, id);
  co_return id;
}

asio::awaitable<std::int32_t> RecordingMessenger::send_file(const Chat& chat, std::string file_name,
                                                            std::string mime_type,
                                                            std::string content,
                                                            std::optional<std::int32_t> reply_to) {
  asio::awaitable<std::int32_t> send = inner_.send_file(
      chat, std::move(file_name), std::move(mime_type), std::move(content), reply_to);
  const std::int32_t id = co_await std::move(send);
  posted(chat, id);
  co_return id;
}

asio::awaitable<void> RecordingMessenger::edit_message(const Chat& chat, std::int32_t message_id,
                                                       std::string text) {
  return inner_.edit_message(chat, message_id, std::move(text));
}

asio::awaitable<std::optional<Message>> RecordingMessenger::replied_to_message(
    const Message& message) {
  return inner_.replied_to_message(message);
}

asio::awaitable<void> RecordingMessenger::download_to_file(const Media& media,
                                                           std::filesystem::path path,
                                                           DownloadProgress progress) {
  return inner_.download_to_file(media, std::move(path), std::move(progress));
}

}  // namespace sorvanel::handlers
