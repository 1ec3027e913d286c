#pragma once

// What the handler tests share: a Telegram stand-in behind the handlers' Messenger seam that
// records what the handlers send, a data store in a temporary directory, a log capture and
// a way to run a coroutine to its end.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "handlers/messenger.hpp"
#include "handlers/services.hpp"
#include "logging.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel::testing {

// One request the handlers made of Telegram.
struct Posted {
  enum Kind { Send, Edit, File } kind;
  std::int64_t chat_id;
  // Edit: the edited message's id. Send and File: the reply-to id, 0 for none.
  std::int32_t message_id;
  // Send and Edit: the text. File: the file's content.
  std::string text;
  // File: its name and type.
  std::string file_name{};
  std::string mime_type{};
  bool operator==(const Posted&) const = default;
};

// The id the stand-in gives the message of posted[i]: 5000 + i.
inline constexpr std::int32_t first_posted_id = 5000;

// The bytes a stand-in media item downloads to, and how the download goes.
struct FakeFile {
  FakeFile(std::string content_, std::optional<std::size_t> fail_after_ = {})
      : content(std::move(content_)), fail_after(fail_after_) {}
  std::string content;
  // Throws after writing this many bytes (a connection lost mid-way).
  std::optional<std::size_t> fail_after;
};

class ScriptedMessenger : public handlers::Messenger {
 public:
  std::int64_t own_id = 1000;
  // Updates handed out in order; nullopt entries stand for other update kinds. When they run
  // out, next_update fails with "update stream ended".
  std::deque<std::optional<handlers::Message>> updates;
  // Messages that replies point at, by id.
  std::map<std::int32_t, handlers::Message> earlier_messages;
  bool fail_replied_fetch = false;
  // Sends and edits fail (a lost connection, no refusal) once this many requests have
  // succeeded.
  std::optional<std::size_t> fail_posts_after;
  // Chats where Telegram refuses sends and edits with this error answer (a channel the account
  // may not post in, a slow mode...), once `after` requests there went through.
  struct Refusing {
    std::int32_t code = 403;
    std::string name = "CHAT_WRITE_FORBIDDEN";
    std::size_t after = 0;
  };
  std::map<std::int64_t, Refusing> refusing_chats;
  // Messages whose edit Telegram refuses (deleted meanwhile, not the account's own...).
  std::map<std::int32_t, Refusing> refused_edits;

  std::vector<Posted> posted;
  std::vector<std::filesystem::path> download_targets;

  boost::asio::awaitable<std::int64_t> own_user_id() override { co_return own_id; }

  boost::asio::awaitable<std::optional<handlers::Message>> next_update() override {
    if (updates.empty()) throw Error("update stream ended");
    std::optional<handlers::Message> next = std::move(updates.front());
    updates.pop_front();
    co_return next;
  }

  boost::asio::awaitable<std::int32_t> send_message(const handlers::Chat& chat, std::string text,
                                                    std::optional<std::int32_t> reply_to) override {
    check_post(chat.id, std::nullopt);
    posted.push_back({Posted::Send, chat.id, reply_to.value_or(0), std::move(text)});
    co_return first_posted_id + static_cast<std::int32_t>(posted.size() - 1);
  }

  boost::asio::awaitable<std::int32_t> send_file(const handlers::Chat& chat, std::string file_name,
                                         std::string mime_type, std::string content,
                                         std::optional<std::int32_t> reply_to) override {
    check_post(chat.id, std::nullopt);
    posted.push_back({Posted::File, chat.id, reply_to.value_or(0), std::move(content),
                      std::move(file_name), std::move(mime_type)});
    co_return first_posted_id + static_cast<std::int32_t>(posted.size() - 1);
  }

  boost::asio::awaitable<void> edit_message(const handlers::Chat& chat, std::int32_t message_id,
                                            std::string text) override {
    check_post(chat.id, message_id);
    posted.push_back({Posted::Edit, chat.id, message_id, std::move(text)});
    co_return;
  }

  boost::asio::awaitable<std::optional<handlers::Message>> replied_to_message(
      const handlers::Message& message) override {
    if (fail_replied_fetch) throw Error("MESSAGE_IDS_EMPTY");
    if (!message.reply_to_id) co_return std::nullopt;
    auto it = earlier_messages.find(*message.reply_to_id);
    if (it == earlier_messages.end()) co_return std::nullopt;
    co_return it->second;
  }

  boost::asio::awaitable<void> download_to_file(const handlers::Media& media,
                                                std::filesystem::path path,
                                                DownloadProgress progress) override;

 private:
  void check_post(std::int64_t chat_id, std::optional<std::int32_t> edited) {
    if (fail_posts_after && posted.size() >= *fail_posts_after) {
      throw Error("the connection was lost");
    }
    if (edited) {
      if (auto it = refused_edits.find(*edited); it != refused_edits.end()) refuse(it->second);
    }
    auto it = refusing_chats.find(chat_id);
    if (it == refusing_chats.end()) return;
    std::size_t through = 0;
    for (const Posted& p : posted) through += p.chat_id == chat_id ? 1 : 0;
    if (through >= it->second.after) refuse(it->second);
  }
  [[noreturn]] static void refuse(const Refusing& r) {
    throw handlers::Refusal(
        r.code, r.name,
        "Telegram refused the request: " + r.name + " (code " + std::to_string(r.code) + ")");
  }
};

// A document whose download writes `file`; it declares `size` bytes, by default the file's.
handlers::Media document(std::string mime, FakeFile file, std::optional<std::uint64_t> size = {});
handlers::Message text_message(std::int64_t chat_id, std::int32_t id, std::string text,
                               std::optional<std::int64_t> sender = 7);

// A data store in `dir` holding these watched chats and model.
Database make_database(const std::filesystem::path& dir, std::vector<std::int64_t> chat_ids,
                       std::string model = "BaseEn");

}  // namespace sorvanel::testing
