// Telegram's behaviour on top of fake data centres: several DCs sharing one server key, user
// accounts (with and without a two-step-verification password, homed on any DC), basic
// groups, supergroups and channels, each account's dialogs and messages, files stored on a DC
// with file references that can expire, the account's update sequence (pts) with pushed
// updates and differences, flood waits on demand. The answers follow the official API pages:
// PHONE_MIGRATE_X / FILE_MIGRATE_X redirections, SESSION_PASSWORD_NEEDED and the SRP check,
// 401 for keys that are not signed in, exported authorizations for other DCs, the part rules
// of upload.getFile, the offsets of messages.getDialogs.
//
// Single-threaded: everything runs on the executor given to the constructor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mtproto/client/config.hpp"
#include "mtproto/crypto/rsa_private.hpp"
#include "mtproto/tests/fake_dc/fake_dc.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace fake_dc {

struct FakeUser {
  std::int64_t id = 0;
  std::int64_t access_hash = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> username;
  std::string phone;
  int home_dc = 2;
  std::optional<std::string> password;  // two-step verification
  std::optional<std::string> hint;
};

enum class FakeChatKind { user, group, channel };

struct FakePeer {
  FakeChatKind kind = FakeChatKind::user;
  std::int64_t id = 0;
  bool operator<(const FakePeer& o) const { return std::tie(kind, id) < std::tie(o.kind, o.id); }
  bool operator==(const FakePeer&) const = default;
};

struct FakeGroup {
  std::int64_t id = 0;
  std::int64_t access_hash = 0;  // channels
  std::string title;
  bool channel = false;    // supergroup or channel
  bool megagroup = false;  // supergroup
};

struct FakeFile {
  std::int64_t id = 0;
  std::int64_t access_hash = 0;
  Bytes reference;
  int dc = 2;
  std::string mime_type;
  std::string file_name;
  Bytes content;
  bool video = false;
  bool round = false;                         // a round video (with `video`)
  bool voice = false;                         // a voice message (an audio attribute)
  std::optional<std::int32_t> audio_seconds;  // an audio attribute without `voice`
  std::optional<std::string> sticker_emoji;   // a sticker
};

// A message in an account's view.
struct FakeMessage {
  std::int32_t id = 0;
  FakePeer peer;             // the chat, from the account's side
  std::int64_t from_id = 0;  // sender user id (0: none, a channel post)
  bool out = false;
  std::string text;
  std::int32_t date = 0;
  std::optional<std::int32_t> reply_to;
  std::optional<FakePeer> reply_to_peer;  // a reply into another chat
  std::optional<std::int64_t> file_id;
  std::int32_t pts = 0;  // the account's pts after it; for channels the channel's
  bool post = false;     // a broadcast channel's post: the channel speaks, no from_id
  std::optional<std::int64_t> forwarded_from;  // a forward of this user's message
};

// What the client did, for the tests to check.
struct SentRecord {
  FakePeer peer;
  std::string text;
  std::optional<std::int32_t> reply_to;
  std::int64_t random_id = 0;
};
struct EditRecord {
  FakePeer peer;
  std::int32_t id = 0;
  std::string text;
};
// One upload.saveFilePart or upload.saveBigFilePart the data centre received.
struct UploadPartRecord {
  std::int64_t file_id = 0;
  std::int32_t part = 0;
  bool big = false;
  bool kept = false;  // stored (not lost to a fault)
};
// A document sent with messages.sendMedia from uploaded parts.
struct DocumentRecord {
  FakePeer peer;
  std::string file_name;
  std::string mime_type;
  Bytes content;
  std::optional<std::int32_t> reply_to;
  bool big = false;
  std::int64_t file_id = 0;  // the stored file the sent message carries
};
struct FilePartRecord {
  int dc = 0;
  std::int64_t offset = 0;
  std::int32_t limit = 0;
};

// What an account may do in one chat, as the chat's owners and Telegram decided it. A chat
// without such an entry is one the account created: there it may do everything.
struct FakeRights {
  bool admin = true;         // channels and supergroups: an administrator who may post and edit
  bool member = true;        // basic groups: still a participant (neither removed nor left)
  bool restricted = false;   // supergroups: the account's own right to send messages is banned
  int slowmode_seconds = 0;  // supergroups: one message per this many seconds for non-admins
};

// What the next upload.getFile at one offset meets instead of a plain answer.
struct FilePartFault {
  std::chrono::milliseconds delay{0};  // answered this much later
  std::int32_t error_code = 0;         // not 0: answered with this error
  std::string error_message;
};

struct FakeTelegramOptions {
  int dc_count = 3;
  std::string login_code = "12345";
};

class FakeTelegram {
 public:
  FakeTelegram(boost::asio::any_io_executor executor, FakeTelegramOptions options = {});
  ~FakeTelegram();
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  // Starts serving on every DC.
  void start();
  void stop();

  // "1=127.0.0.1:p1,2=127.0.0.1:p2,..."
  std::string dc_addresses() const;
  // The server key as PEM, for the client to trust.
  std::string public_key_pem() const;
  // What a client needs to reach this Telegram: a fresh session, test credentials, every data
  // centre's address on 127.0.0.1 and the server key. A test sets the rest (a kept session, a
  // log sink) beside it.
  mtproto::client::ClientConfig client_config() const;
  const mtproto::crypto::RsaPrivateKey& rsa_key() const { return key_; }
  FakeDc& dc(int id) { return *dcs_.at(id); }
  int dc_count() const { return static_cast<int>(dcs_.size()); }

  FakeUser& add_user(FakeUser user);
  FakeGroup& add_group(FakeGroup group);
  FakeFile& add_file(FakeFile file);
  // A message in `owner`'s dialog with `peer`, sent by `from_id`; the dialog appears in the
  // owner's list. Advances the owner's pts for non-channel chats. Returns the message id.
  std::int32_t add_message(std::int64_t owner, FakePeer peer, std::int64_t from_id,
                           std::string text, std::optional<std::int64_t> file_id = {},
                           std::optional<std::int32_t> reply_to = {});

  // Pushes the owner's message as an update to the open connections (a new message arrives).
  void push_message(std::int64_t owner, std::int32_t message_id);
  // Makes one of the owner's messages a forward of a message that `original_sender` wrote.
  void forward_of(std::int64_t owner, std::int32_t message_id, std::int64_t original_sender);
  // Makes one of the owner's messages `age` old (sent while a client was away long ago).
  void backdate(std::int64_t owner, std::int32_t message_id, std::chrono::seconds age);

  // Refusals, as Telegram gives them to messages.sendMessage and messages.editMessage by chat
  // kind and the account's rights: a broadcast channel that the account does not administer
  // takes no message (403 CHAT_WRITE_FORBIDDEN) and no edit (403 CHAT_ADMIN_REQUIRED); a basic
  // group it was removed from takes no message (403 CHAT_WRITE_FORBIDDEN); in a supergroup a
  // banned send right gives 400 CHAT_RESTRICTED and a slow mode 420 SLOWMODE_WAIT_<seconds>; an
  // account limited by Telegram may not write in supergroups and channels (400
  // USER_BANNED_IN_CHANNEL); a user who blocked the account takes no private message (403
  // USER_IS_BLOCKED). A deleted message gives 400 MESSAGE_ID_INVALID, someone else's 403
  // MESSAGE_AUTHOR_REQUIRED, and an edit to the same text 400 MESSAGE_NOT_MODIFIED.
  void set_rights(std::int64_t user_id, FakePeer chat, FakeRights rights);
  void set_limited(std::int64_t user_id, bool limited);
  void block(std::int64_t blocker, std::int64_t blocked);
  // Deletes one of the owner's messages, as deleting it in an app does, and pushes the deletion.
  void delete_message(std::int64_t owner, std::int32_t message_id);
  // Ends every authorization of the account (terminated from another device): its keys get
  // 401 AUTH_KEY_UNREGISTERED from then on.
  void revoke_authorizations(std::int64_t user_id);

  // The next request with this function id gets FLOOD_WAIT_<seconds>.
  void flood_wait_once(std::uint32_t function_id, int seconds);
  // Every login code sent so far expires: signing in with one gives 400 PHONE_CODE_EXPIRED.
  void expire_login_codes() { codes_.clear(); }
  // Every saved upload part is acknowledged, and every document sent from uploaded parts
  // answered, this much later (a distant data centre).
  void set_upload_answer_delay(std::chrono::milliseconds delay) { upload_answer_delay_ = delay; }
  // Every upload.getFile answer goes out this much later (a distant data centre).
  void set_file_answer_delay(std::chrono::milliseconds delay) { file_answer_delay_ = delay; }
  // The next upload.getFile at `offset` meets `fault` (once).
  void fault_file_part(std::int64_t offset, FilePartFault fault) {
    file_part_faults_[offset] = std::move(fault);
  }
  // The next save of upload part `part` is acknowledged but not kept (the server lost it):
  // the send then answers FILE_PART_<part>_MISSING.
  void lose_upload_part(std::int32_t part) { lost_upload_parts_.insert(part); }
  // The next save of upload part `part` is not answered: the connections drop instead.
  void drop_at_upload_part(std::int32_t part) { drop_at_upload_parts_.insert(part); }
  // The file `user` saved under `file_id`, put together as messages.sendMedia naming it with
  // `parts` parts (`big`: as an inputFileBig) would take it: its bytes, or the error that send
  // gets. The parts stay saved.
  std::variant<Bytes, Reply> saved_upload(std::int64_t user, std::int64_t file_id,
                                          std::int32_t parts, bool big) const;
  // Makes every file reference of the file stale (FILE_REFERENCE_EXPIRED until refreshed
  // through its message).
  void expire_file_reference(std::int64_t file_id);
  // Closes the open connections; while refusing, new ones are closed at once too.
  void drop_connections();
  void refuse_connections(bool refuse);

  // A key made elsewhere, known to data centre `dc` and signed in as `user_id` (a session file
  // written by an earlier run).
  void add_signed_in_key(int dc, const mtproto::crypto::AuthKey& key, std::int64_t user_id);

  // ---- What production does to a real account day to day ----

  // Pushes the owner's private or basic-group message in the short form Telegram uses for
  // them (updateShortMessage, updateShortChatMessage): ids only, no users or chats, so a
  // sender or chat the client has not seen must be fetched with the difference.
  void push_short_message(std::int64_t owner, std::int32_t message_id);
  // Makes a message a reply to message `id` of another chat (reply_to_peer_id).
  void reply_across_chats(std::int64_t owner, std::int32_t message_id, FakePeer other,
                          std::int32_t id);
  // Data centre `dc` forgets its keys (and their sign-ins): the client meets -404.
  void forget_keys(int dc);
  // One update of the everyday background, by `index`: a status, a typing notice, a read
  // receipt, an edit, or a new message from a stranger (unseen by the client) in a private
  // chat of its own. The strangers are users 900000 and up.
  void push_background_update(std::int64_t owner, int index);

  // Records.
  const std::vector<SentRecord>& sent() const { return sent_; }
  const std::vector<EditRecord>& edits() const { return edits_; }
  const std::vector<FilePartRecord>& file_parts() const { return file_parts_; }
  const std::vector<UploadPartRecord>& upload_parts() const { return upload_parts_; }
  // Each document's content is copied from its stored file when the records are first read
  // here: the send itself puts the parts together once, as a server does, and copies nothing
  // for the records.
  const std::vector<DocumentRecord>& documents() const;
  int log_outs() const { return log_outs_; }
  int codes_sent() const { return codes_sent_; }
  int dialog_pages() const { return dialog_pages_; }
  int differences() const { return differences_; }
  int exported_authorizations() const { return exports_; }
  // Which user a key is signed in as (0: none).
  std::int64_t user_of_key(std::int64_t auth_key_id) const;
  std::int32_t pts_of(std::int64_t user_id) const;

 private:
  struct Account {
    std::int32_t pts = 0;
    std::map<std::int64_t, std::int32_t> channel_pts;
    std::int32_t next_message_id = 1;
    std::vector<FakeMessage> messages;
    std::vector<FakePeer> dialogs;  // newest first
  };
  struct PendingPassword {
    std::int64_t user_id = 0;
    Bytes b;  // the server's secret
    Bytes B;
  };
  struct LoginCode {
    std::string phone;
    std::string hash;
  };

  void install(FakeDc& dc, int dc_id);
  using Installer = std::function<void(std::uint32_t, std::function<Reply(const Request&)>)>;
  // upload.saveFilePart, upload.saveBigFilePart and messages.sendMedia (fake_uploads.cpp).
  void install_uploads(const Installer& on);
  Reply save_upload_part(const Request& request, bool big);
  Reply send_media(const Request& request);
  std::int64_t require_user(const Request& request) const;
  Account& account(std::int64_t user_id) { return accounts_[user_id]; }
  const FakeUser* find_user_by_phone(const std::string& phone) const;

  // TL forms of the fake's data.
  mtproto::tl::Ptr<mtproto::tl::api::User> user_object(std::int64_t id, std::int64_t viewer) const;
  mtproto::tl::Ptr<mtproto::tl::api::Chat> chat_object(std::int64_t id) const;
  mtproto::tl::Ptr<mtproto::tl::api::Message> message_object(const FakeMessage& m) const;
  mtproto::tl::Ptr<mtproto::tl::api::Peer> peer_object(FakePeer peer) const;
  // `m` as the new-message update of `viewer`'s account (updateNewMessage, or
  // updateNewChannelMessage in a channel) inside an updates with its users and chats. With
  // `random_id`, the updateMessageID of the send that made it comes first.
  mtproto::tl::api::updates new_message_updates(std::int64_t viewer, const FakeMessage& m,
                                                std::optional<std::int64_t> random_id = {}) const;
  // The users and chats a set of messages mentions.
  void add_entities(std::int64_t viewer, const std::vector<const FakeMessage*>& messages,
                    std::vector<mtproto::tl::Ptr<mtproto::tl::api::User>>& users,
                    std::vector<mtproto::tl::Ptr<mtproto::tl::api::Chat>>& chats) const;
  const FakeMessage* find_message(std::int64_t owner, FakePeer peer, std::int32_t id) const;
  FakePeer peer_of_input(std::int64_t viewer, const mtproto::tl::api::InputPeer* input) const;
  void touch_dialog(std::int64_t owner, FakePeer peer);

  Reply get_dialogs(const Request& request);
  Reply get_file(int dc_id, const Request& request);
  Reply file_part(int dc_id, const mtproto::tl::api::upload_getFile& get, const Request& request);
  Reply check_password(const Request& request);
  Reply account_password(const Request& request);
  Reply get_difference(const Request& request);
  Reply get_messages(const Request& request, bool channel);
  Reply get_channel_difference(const Request& request);
  void push_to_all(const mtproto::tl::Object& updates);
  // The refusal of a message or an edit by `user` in `peer`, if Telegram would refuse it.
  std::optional<Reply> refuse_send(std::int64_t user, FakePeer peer) const;
  std::optional<Reply> refuse_edit(std::int64_t user, FakePeer peer, const FakeMessage& message,
                                   const std::string& text) const;
  FakeRights rights_of(std::int64_t user, FakePeer peer) const;

  boost::asio::any_io_executor executor_;
  FakeTelegramOptions options_;
  mtproto::crypto::RsaPrivateKey key_;
  std::map<int, std::unique_ptr<FakeDc>> dcs_;
  std::map<std::int64_t, FakeUser> users_;
  std::map<std::int64_t, FakeGroup> groups_;
  std::map<std::int64_t, FakeFile> files_;
  std::map<std::int64_t, Account> accounts_;
  std::map<std::int64_t, std::int64_t> signed_in_;     // auth_key_id -> user id
  std::map<std::int64_t, LoginCode> codes_;            // auth_key_id -> the code asked for
  std::map<std::int64_t, PendingPassword> passwords_;  // auth_key_id -> the SRP exchange
  std::map<std::int64_t, std::pair<std::int64_t, Bytes>> exported_;  // id -> user, bytes
  std::map<std::uint32_t, int> flood_waits_;
  std::set<std::int64_t> stale_references_;
  std::map<std::pair<std::int64_t, FakePeer>, FakeRights> rights_;  // (user, chat)
  std::set<std::int64_t> limited_;
  std::set<std::pair<std::int64_t, std::int64_t>> blocks_;  // (blocker, blocked)
  bool refusing_ = false;

  std::vector<SentRecord> sent_;
  std::vector<EditRecord> edits_;
  std::vector<FilePartRecord> file_parts_;
  // Uploads in progress, by (user, file id): the parts kept, the total a big file declared.
  struct Upload {
    bool big = false;
    std::int32_t total_parts = 0;
    std::map<std::int32_t, Bytes> parts;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Upload> uploads_;
  std::vector<UploadPartRecord> upload_parts_;
  mutable std::vector<DocumentRecord> documents_;
  mutable std::size_t documents_filled_ = 0;  // records whose content is copied in
  std::set<std::int32_t> lost_upload_parts_;
  std::set<std::int32_t> drop_at_upload_parts_;
  std::int64_t next_file_id_ = 900000000;
  std::chrono::milliseconds upload_answer_delay_{0};
  std::chrono::milliseconds file_answer_delay_{0};
  std::map<std::int64_t, FilePartFault> file_part_faults_;
  int log_outs_ = 0, codes_sent_ = 0, dialog_pages_ = 0, differences_ = 0, exports_ = 0;
  std::int64_t next_export_ = 1;
};

}  // namespace fake_dc
