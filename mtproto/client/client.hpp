// The Telegram client: a cheap handle (copies share one set of connections, one session object
// and one update state; the connections close when the last copy is gone or on disconnect()).
//
//   Client client = co_await Client::connect(config);
//   if (!co_await client.is_authorized()) { ...request_login_code, sign_in, check_password... }
//   for (;;) {
//     Update u = co_await client.next_update();
//     ...
//     if (u.ticket) client.update_finished(*u.ticket);
//   }
//
// Requests go to the account's home data centre (the session's, 2 by default); *_MIGRATE_X
// answers move it; files on other data centres are fetched through their own connection with
// an exported authorization. Flood waits up to the configured threshold are slept once.
// Everything runs on the executor the client was connected on; calls may be cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mtproto/client/chat.hpp"
#include "mtproto/client/config.hpp"
#include "mtproto/client/message.hpp"
#include "mtproto/client/srp.hpp"
#include "mtproto/client/update_entry.hpp"
#include "mtproto/client/upload.hpp"
#include "mtproto/tl/codec.hpp"

namespace mtproto::client {

class ClientImpl;

// What request_login_code gives and sign_in needs.
struct LoginToken {
  std::string phone;
  std::string phone_code_hash;
};

// The account has a two-step-verification password: check_password needs this.
struct PasswordToken {
  SrpParameters srp;
  std::optional<std::string> hint;
};

struct SignedIn {
  Chat user;
};
struct PasswordRequired {
  PasswordToken token;
};
using SignInResult = std::variant<SignedIn, PasswordRequired>;

// Names an update the program has taken, for Client::update_finished. A plain value, opaque
// to the program.
class UpdateTicket {
 public:
  bool operator==(const UpdateTicket&) const = default;

 private:
  friend class ClientImpl;
  explicit UpdateTicket(UpdateMark mark) : mark_(mark) {}
  UpdateMark mark_;
};

// One update for the program: a new message. Every other kind of update (statuses, typing,
// read receipts, edits) moves the update state inside the client and goes no further.
struct Update {
  Message message;
  // Given to update_finished once the program is done with the message. None before the
  // update state is known (not signed in): nothing to hold back then.
  std::optional<UpdateTicket> ticket;
};

struct Dialog {
  Chat chat;
  std::optional<Message> last_message;
  std::int32_t unread_count = 0;
};

// Pages through messages.getDialogs on demand, 100 dialogs a request, in Telegram's order.
class DialogIterator {
 public:
  explicit DialogIterator(std::shared_ptr<ClientImpl> client);
  // The total number of dialogs as Telegram reports it (fetches the first page if needed).
  boost::asio::awaitable<std::size_t> total();
  // The next dialog; nothing at the end.
  boost::asio::awaitable<std::optional<Dialog>> next();

 private:
  boost::asio::awaitable<void> fetch_page();

  std::shared_ptr<ClientImpl> client_;
  std::deque<Dialog> buffer_;
  std::optional<std::size_t> total_;
  std::size_t yielded_ = 0;
  int pages_ = 0;
  bool done_ = false;
  std::int32_t offset_date_ = 0;
  std::int32_t offset_id_ = 0;
  std::optional<PeerRef> offset_peer_;
};

class Client {
 public:
  // Connects to the home data centre, creating its authorization key when the session holds
  // none (the key is added to the session).
  static boost::asio::awaitable<Client> connect(ClientConfig config);

  // True when the session is signed in; false when Telegram answers 401.
  boost::asio::awaitable<bool> is_authorized();
  boost::asio::awaitable<LoginToken> request_login_code(std::string phone);
  // Signed in, or a password is required. ClientError(sign_up_required) when the number has
  // no account; RpcError for a wrong or expired code.
  boost::asio::awaitable<SignInResult> sign_in(const LoginToken& token, std::string code);
  boost::asio::awaitable<Chat> check_password(const PasswordToken& token, std::string password);
  // The account's two-step-verification parameters now (account.getPassword), while a password
  // is required: after a refused password (RpcError PASSWORD_HASH_INVALID) the next check
  // needs fresh ones.
  boost::asio::awaitable<PasswordToken> password_token();
  // auth.logOut; the session's key is no longer signed in afterwards.
  boost::asio::awaitable<void> sign_out();

  // The signed-in account (users.getUsers of inputUserSelf).
  boost::asio::awaitable<Chat> get_me();
  DialogIterator iter_dialogs() const;

  // The next new message, in the server's order; waits for one. Throws the connection's error
  // once it could not be restored, or the server's once the authorization is gone. Several
  // updates may be in hand at once; each stays unfinished until update_finished.
  // The update work happens in this call (reading the pushes, fetching the differences), so
  // the program calls it again soon; meanwhile pushes wait in the connection, a bounded number
  // of them, and what does not fit is fetched later as a difference. One call at a time (a
  // second one while one waits throws std::logic_error); it may be cancelled at any point, and
  // the other calls go on while it waits.
  boost::asio::awaitable<Update> next_update();
  // The program has finished with that update: a session saved from now on no longer repeats
  // it. Updates may finish in any order; the saved state stays before every unfinished one.
  // Each ticket is finished once.
  void update_finished(const UpdateTicket& ticket);

  // Plain text, no formatting entities; a fresh random id.
  boost::asio::awaitable<Message> send_message(const Chat& chat, std::string text,
                                               std::optional<std::int32_t> reply_to = {});
  boost::asio::awaitable<void> edit_message(const Chat& chat, std::int32_t message_id,
                                            std::string text);
  // Message `id` of `chat`; nothing when there is no such message (deleted, never sent).
  boost::asio::awaitable<std::optional<Message>> get_message(const Chat& chat, std::int32_t id);
  // The message `message` replies to; nothing when it is not a reply or the message is gone.
  boost::asio::awaitable<std::optional<Message>> get_reply_to_message(const Message& message);
  // Hears the bytes of a download written to its file so far, after every part.
  using DownloadProgress = std::function<void(std::int64_t written)>;
  // Writes the media's file to `path` (created or truncated). `progress` may be empty.
  boost::asio::awaitable<void> download_media(const Media& media, std::filesystem::path path,
                                              DownloadProgress progress = {});
  // Saves the file at `path` on the home data centre, several parts on the way at once
  // (ClientConfig::upload_parts_in_flight); `name` is the file name it will carry.
  boost::asio::awaitable<UploadedFile> upload_file(std::filesystem::path path, std::string name);
  // Sends an uploaded file as a document with its file name and `mime_type`, as a reply when
  // asked. A part the server did not keep is saved again.
  boost::asio::awaitable<Message> send_document(const Chat& chat, const UploadedFile& file,
                                                std::string mime_type,
                                                std::optional<std::int32_t> reply_to = {});

  // The session object, with the update counters of this moment, held back before every new
  // message the program has not finished with (a restart repeats those rather than skip them).
  std::shared_ptr<storage::Session> session() const;
  // Closes the connections; later calls fail.
  void disconnect();
  // The executor everything of the client runs on.
  boost::asio::any_io_executor executor() const;

  // Any API function, through the home data centre with migration and flood-wait handling.
  template <class F>
  boost::asio::awaitable<typename F::Result> invoke(const F& request) {
    const ReceivedBytes answer = co_await invoke_raw(tl::serialize(request));
    co_return tl::read_result<F>(answer.view());
  }
  boost::asio::awaitable<ReceivedBytes> invoke_raw(crypto::Bytes request);

  explicit Client(std::shared_ptr<ClientImpl> impl);

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;  // its end closes the connections
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace mtproto::client
