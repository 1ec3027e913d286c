#include "handlers/client_messenger.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "files.hpp"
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

// A request whose failure refuses only this one answer comes back as a Refusal that says
// what was refused; every other failure stays as it is.
template <class T>
asio::awaitable<T> refused_as(asio::awaitable<T> request, std::string what) {
  try {
    co_return co_await std::move(request);
  } catch (const mtproto::sender::RpcError& e) {
    if (!refuses_only_this_request(e)) throw;
    throw refusal(e, what);
  } catch (const mtproto::sender::SenderError& e) {
    if (!lost_to_an_outage(e)) throw;
    throw unreachable(e, what);
  }
}

// A file of the account's user alone (the process's umask), removed with this object.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view content) {
    std::string name = (std::filesystem::temp_directory_path() / "sorvanel-answer-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw os_error("Cannot create a file for the answer", errno);
    path_ = name;
    try {
      files::write_all(fd, content, "Cannot write the answer to " + files::quoted(path_));
    } catch (...) {
      ::close(fd);
      remove();
      throw;
    }
    ::close(fd);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::filesystem::path path_;
};

}  // namespace

asio::awaitable<std::int64_t> ClientMessenger::own_user_id() {
  const lib::Chat me = co_await client_.get_me();
  co_return me.id;
}

asio::awaitable<std::optional<Message>> ClientMessenger::next_update() {
  lib::Update update = co_await client_.next_update();
  if (update.ticket) {
    in_hand_[{update.message.chat.id, update.message.id}].push_back(*update.ticket);
  }
  co_return std::move(update.message);
}

void ClientMessenger::update_finished(const Message& message) {
  const auto it = in_hand_.find({message.chat.id, message.id});
  if (it != in_hand_.end()) {
    // A repeat is finished as soon as it comes, while the first one may still be in hand: the
    // newest ticket goes first.
    client_.update_finished(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) in_hand_.erase(it);
  }
  if (finished_) finished_();
}

asio::awaitable<std::int32_t> ClientMessenger::send_message(const Chat& chat, std::string text,
                                                            std::optional<std::int32_t> reply_to) {
  std::string what = "the message";
  if (reply_to) what = "the reply to message " + std::to_string(*reply_to);
  asio::awaitable<lib::Message> send = client_.send_message(chat, std::move(text), reply_to);
  const lib::Message sent = co_await refused_as(std::move(send), std::move(what));
  co_return sent.id;
}

asio::awaitable<std::int32_t> ClientMessenger::send_file(const Chat& chat, std::string file_name,
                                                         std::string mime_type, std::string content,
                                                         std::optional<std::int32_t> reply_to) {
  const std::string what = "the file " + file_name;
  const TemporaryFile file(content);
  asio::awaitable<lib::UploadedFile> upload = client_.upload_file(file.path(), file_name);
  const lib::UploadedFile uploaded = co_await refused_as(std::move(upload), what);
  asio::awaitable<lib::Message> send =
      client_.send_document(chat, uploaded, std::move(mime_type), reply_to);
  const lib::Message sent = co_await refused_as(std::move(send), what);
  co_return sent.id;
}

asio::awaitable<void> ClientMessenger::edit_message(const Chat& chat, std::int32_t message_id,
                                                    std::string text) {
  asio::awaitable<void> edit = client_.edit_message(chat, message_id, std::move(text));
  co_await refused_as(std::move(edit), "the edit of message " + std::to_string(message_id));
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
