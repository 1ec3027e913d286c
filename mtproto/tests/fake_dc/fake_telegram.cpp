#include "mtproto/tests/fake_dc/fake_telegram.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <ctime>

#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace fake_dc {

namespace asio = boost::asio;
namespace crypto = mtproto::crypto;
namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;

namespace {

constexpr std::int32_t kSrpG = 3;
const Bytes kSalt1 = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kSalt2 = {9, 10, 11, 12, 13, 14, 15, 16};

std::int32_t now() {
  return static_cast<std::int32_t>(std::time(nullptr));
}

std::int64_t random_positive_i64() {
  return static_cast<std::int64_t>(crypto::random_u64() >> 1);
}

Bytes sha256(std::initializer_list<crypto::ByteView> parts) {
  const auto d = crypto::sha256(parts);
  return Bytes(d.begin(), d.end());
}

// The server's side of the SRP exchange, from the official page: v = g^x with
// x = SH(pbkdf2(sha512, SH(SH(password, salt1), salt2), salt1, 100000), salt2),
// B = k v + g^b, and the client's M1 checked against S = (A v^u)^b.
struct Srp {
  crypto::BigNum p = crypto::BigNum::from_bytes(crypto::telegram_dh_prime());
  crypto::BigNum g = crypto::BigNum::from_word(kSrpG);

  Bytes pad(const crypto::BigNum& n) const { return n.to_bytes(256); }

  crypto::BigNum x_of(const std::string& password) const {
    const crypto::ByteView text(reinterpret_cast<const std::uint8_t*>(password.data()),
                                password.size());
    const Bytes h1 = sha256({kSalt1, text, kSalt1});
    const Bytes h2 = sha256({kSalt2, h1, kSalt2});
    Bytes stretched(64);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(h2.data()), static_cast<int>(h2.size()),
                      kSalt1.data(), static_cast<int>(kSalt1.size()), 100000, EVP_sha512(), 64,
                      stretched.data());
    return crypto::BigNum::from_bytes(sha256({kSalt2, stretched, kSalt2}));
  }

  crypto::BigNum mod(const crypto::BigNum& a) const {
    BN_CTX* ctx = BN_CTX_new();
    crypto::BigNum r;
    BN_nnmod(r.get(), a.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    return r;
  }
  crypto::BigNum mul(const crypto::BigNum& a, const crypto::BigNum& b) const {
    BN_CTX* ctx = BN_CTX_new();
    crypto::BigNum r;
    BN_mod_mul(r.get(), a.get(), b.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    return r;
  }

  crypto::BigNum k() const { return crypto::BigNum::from_bytes(sha256({pad(p), pad(g)})); }

  // B for a fresh secret b.
  Bytes public_B(const std::string& password, const Bytes& b) const {
    const crypto::BigNum v = crypto::mod_exp(g, x_of(password), p);
    return pad(mod(mul(k(), v) + crypto::mod_exp(g, crypto::BigNum::from_bytes(b), p)));
  }

  bool verify(const std::string& password, const Bytes& b, const Bytes& B, const Bytes& A_bytes,
              const Bytes& M1) const {
    const crypto::BigNum A = crypto::BigNum::from_bytes(A_bytes);
    if (A.is_zero() || !(A < p)) return false;
    const crypto::BigNum v = crypto::mod_exp(g, x_of(password), p);
    const Bytes A_pad = pad(A);
    const crypto::BigNum u = crypto::BigNum::from_bytes(sha256({A_pad, B}));
    const crypto::BigNum S =
        crypto::mod_exp(mul(A, crypto::mod_exp(v, u, p)), crypto::BigNum::from_bytes(b), p);
    const Bytes K = sha256({pad(S)});
    Bytes hp = sha256({pad(p)});
    const Bytes hg = sha256({pad(g)});
    for (std::size_t i = 0; i < hp.size(); ++i) hp[i] ^= hg[i];
    const Bytes expected = sha256({hp, sha256({kSalt1}), sha256({kSalt2}), A_pad, B, K});
    return crypto::constant_time_equal(expected, M1);
  }
};

Reply unauthorized() {
  return Reply::error(401, "AUTH_KEY_UNREGISTERED");
}

template <class T>
tl::Ptr<T> decode(const Request& request) {
  return tl::decode_as<T>(request.body);
}

}  // namespace

FakeTelegram::FakeTelegram(asio::any_io_executor executor, FakeTelegramOptions options)
    : executor_(executor), options_(std::move(options)), key_(crypto::RsaPrivateKey::generate()) {
  for (int id = 1; id <= options_.dc_count; ++id) {
    FakeDcOptions dc_options;
    dc_options.dc_id = id;
    dc_options.rsa_keys.push_back(key_);
    dcs_[id] = std::make_unique<FakeDc>(executor_, dc_options);
    install(*dcs_[id], id);
  }
}

FakeTelegram::~FakeTelegram() = default;

void FakeTelegram::start() {
  for (auto& [id, dc] : dcs_) asio::co_spawn(executor_, dc->serve(), asio::detached);
}

void FakeTelegram::stop() {
  for (auto& [id, dc] : dcs_) dc->stop();
}

std::string FakeTelegram::dc_addresses() const {
  std::string out;
  for (const auto& [id, dc] : dcs_) {
    if (!out.empty()) out += ",";
    out += std::to_string(id) + "=" + dc->address();
  }
  return out;
}

std::string FakeTelegram::public_key_pem() const {
  return key_.public_key_pem();
}

mtproto::client::ClientConfig FakeTelegram::client_config() const {
  mtproto::client::ClientConfig config;
  config.session = std::make_shared<mtproto::storage::Session>();
  config.api_id = 12345;
  config.api_hash = "0123456789abcdef";
  config.dc_addresses.clear();
  for (const auto& [id, dc] : dcs_) config.dc_addresses[id] = {"127.0.0.1", dc->port()};
  config.rsa_keys = mtproto::crypto::parse_rsa_public_keys(public_key_pem());
  return config;
}

FakeUser& FakeTelegram::add_user(FakeUser user) {
  if (user.access_hash == 0) user.access_hash = random_positive_i64();
  const std::int64_t id = user.id;
  accounts_[id];
  return users_[id] = std::move(user);
}

FakeGroup& FakeTelegram::add_group(FakeGroup group) {
  if (group.channel && group.access_hash == 0) group.access_hash = random_positive_i64();
  const std::int64_t id = group.id;
  return groups_[id] = std::move(group);
}

FakeFile& FakeTelegram::add_file(FakeFile file) {
  if (file.access_hash == 0) file.access_hash = random_positive_i64();
  if (file.reference.empty()) file.reference = crypto::random_bytes(8);
  const std::int64_t id = file.id;
  return files_[id] = std::move(file);
}

void FakeTelegram::touch_dialog(std::int64_t owner, FakePeer peer) {
  auto& dialogs = account(owner).dialogs;
  std::erase(dialogs, peer);
  dialogs.insert(dialogs.begin(), peer);
}

std::int32_t FakeTelegram::add_message(std::int64_t owner, FakePeer peer, std::int64_t from_id,
                                       std::string text, std::optional<std::int64_t> file_id,
                                       std::optional<std::int32_t> reply_to) {
  Account& a = account(owner);
  FakeMessage m;
  m.id = a.next_message_id++;
  m.peer = peer;
  m.from_id = from_id;
  m.out = from_id == owner;
  m.text = std::move(text);
  m.date = now();
  m.reply_to = reply_to;
  m.file_id = file_id;
  if (peer.kind == FakeChatKind::channel) {
    auto group = groups_.find(peer.id);
    m.post = group != groups_.end() && !group->second.megagroup;
  }
  m.pts = peer.kind == FakeChatKind::channel ? ++a.channel_pts[peer.id] : ++a.pts;
  a.messages.push_back(m);
  touch_dialog(owner, peer);
  return m.id;
}

void FakeTelegram::forward_of(std::int64_t owner, std::int32_t message_id,
                              std::int64_t original_sender) {
  for (FakeMessage& m : account(owner).messages) {
    if (m.id == message_id) m.forwarded_from = original_sender;
  }
}

void FakeTelegram::backdate(std::int64_t owner, std::int32_t message_id, std::chrono::seconds age) {
  for (FakeMessage& m : account(owner).messages) {
    if (m.id == message_id) m.date = now() - static_cast<std::int32_t>(age.count());
  }
}

const FakeMessage* FakeTelegram::find_message(std::int64_t owner, FakePeer peer,
                                              std::int32_t id) const {
  auto it = accounts_.find(owner);
  if (it == accounts_.end()) return nullptr;
  for (const FakeMessage& m : it->second.messages) {
    if (m.id == id && (peer.id == 0 || m.peer == peer)) return &m;
  }
  return nullptr;
}

api::updates FakeTelegram::new_message_updates(std::int64_t viewer, const FakeMessage& m,
                                               std::optional<std::int64_t> random_id) const {
  api::updates updates;
  if (random_id) {
    auto mid = tl::make<api::updateMessageID>();
    mid->id = m.id;
    mid->random_id = *random_id;
    updates.updates.push_back(std::move(mid));
  }
  if (m.peer.kind == FakeChatKind::channel) {
    auto u = tl::make<api::updateNewChannelMessage>();
    u->message = message_object(m);
    u->pts = m.pts;
    u->pts_count = 1;
    updates.updates.push_back(std::move(u));
  } else {
    auto u = tl::make<api::updateNewMessage>();
    u->message = message_object(m);
    u->pts = m.pts;
    u->pts_count = 1;
    updates.updates.push_back(std::move(u));
  }
  add_entities(viewer, {&m}, updates.users, updates.chats);
  updates.date = m.date;
  updates.seq = 0;
  return updates;
}

void FakeTelegram::push_message(std::int64_t owner, std::int32_t message_id) {
  const FakeMessage* m = find_message(owner, {}, message_id);
  if (m == nullptr) return;
  push_to_all(new_message_updates(owner, *m));
}

void FakeTelegram::push_to_all(const tl::Object& updates) {
  for (auto& [id, dc] : dcs_) dc->push_update(updates);
}

void FakeTelegram::flood_wait_once(std::uint32_t function_id, int seconds) {
  flood_waits_[function_id] = seconds;
}

void FakeTelegram::expire_file_reference(std::int64_t file_id) {
  FakeFile& file = files_.at(file_id);
  file.reference = crypto::random_bytes(8);
  stale_references_.insert(file_id);
}

void FakeTelegram::drop_connections() {
  for (auto& [id, dc] : dcs_) dc->drop_connections();
}

void FakeTelegram::refuse_connections(bool refuse) {
  refusing_ = refuse;
  for (auto& [id, dc] : dcs_) dc->set_listening(!refuse);
}

void FakeTelegram::add_signed_in_key(int dc, const crypto::AuthKey& key, std::int64_t user_id) {
  dcs_.at(dc)->add_auth_key(key, random_positive_i64());
  signed_in_[key.id()] = user_id;
}

std::int64_t FakeTelegram::user_of_key(std::int64_t auth_key_id) const {
  auto it = signed_in_.find(auth_key_id);
  return it == signed_in_.end() ? 0 : it->second;
}

std::int32_t FakeTelegram::pts_of(std::int64_t user_id) const {
  auto it = accounts_.find(user_id);
  return it == accounts_.end() ? 0 : it->second.pts;
}

std::int64_t FakeTelegram::require_user(const Request& request) const {
  return user_of_key(request.auth_key_id);
}

const FakeUser* FakeTelegram::find_user_by_phone(const std::string& phone) const {
  for (const auto& [id, user] : users_) {
    if (user.phone == phone) return &user;
  }
  return nullptr;
}

tl::Ptr<api::User> FakeTelegram::user_object(std::int64_t id, std::int64_t viewer) const {
  const FakeUser& u = users_.at(id);
  auto user = tl::make<api::user>();
  user->id = u.id;
  user->self = u.id == viewer;
  user->access_hash = u.access_hash;
  user->first_name = u.first_name;
  if (!u.last_name.empty()) user->last_name = u.last_name;
  user->username = u.username;
  if (u.id == viewer) user->phone = u.phone;
  return user;
}

tl::Ptr<api::Chat> FakeTelegram::chat_object(std::int64_t id) const {
  const FakeGroup& g = groups_.at(id);
  if (!g.channel) {
    auto chat = tl::make<api::chat>();
    chat->id = g.id;
    chat->title = g.title;
    chat->photo = tl::make<api::chatPhotoEmpty>();
    chat->participants_count = 3;
    chat->date = now();
    chat->version = 1;
    return chat;
  }
  auto channel = tl::make<api::channel>();
  channel->id = g.id;
  channel->access_hash = g.access_hash;
  channel->title = g.title;
  channel->photo = tl::make<api::chatPhotoEmpty>();
  channel->date = now();
  channel->megagroup = g.megagroup;
  channel->broadcast = !g.megagroup;
  return channel;
}

tl::Ptr<api::Peer> FakeTelegram::peer_object(FakePeer peer) const {
  switch (peer.kind) {
    case FakeChatKind::user: {
      auto p = tl::make<api::peerUser>();
      p->user_id = peer.id;
      return p;
    }
    case FakeChatKind::group: {
      auto p = tl::make<api::peerChat>();
      p->chat_id = peer.id;
      return p;
    }
    case FakeChatKind::channel: {
      auto p = tl::make<api::peerChannel>();
      p->channel_id = peer.id;
      return p;
    }
  }
  return nullptr;
}

tl::Ptr<api::Message> FakeTelegram::message_object(const FakeMessage& m) const {
  auto message = tl::make<api::message>();
  message->id = m.id;
  message->out = m.out;
  message->post = m.post;
  message->peer_id = peer_object(m.peer);
  // Private messages and channel posts carry no from_id, as Telegram sends them.
  if (m.from_id != 0 && m.peer.kind != FakeChatKind::user && !m.post) {
    message->from_id = peer_object({FakeChatKind::user, m.from_id});
  }
  message->date = m.date;
  message->message = m.text;
  if (m.forwarded_from) {
    auto header = tl::make<api::messageFwdHeader>();
    header->from_id = peer_object({FakeChatKind::user, *m.forwarded_from});
    header->date = m.date;
    message->fwd_from = std::move(header);
  }
  if (m.reply_to) {
    auto reply = tl::make<api::messageReplyHeader>();
    reply->reply_to_msg_id = *m.reply_to;
    if (m.reply_to_peer) reply->reply_to_peer_id = peer_object(*m.reply_to_peer);
    message->reply_to = std::move(reply);
  }
  if (m.file_id) {
    const FakeFile& f = files_.at(*m.file_id);
    auto doc = tl::make<api::document>();
    doc->id = f.id;
    doc->access_hash = f.access_hash;
    doc->file_reference = f.reference;
    doc->date = m.date;
    doc->mime_type = f.mime_type;
    doc->size = static_cast<std::int64_t>(f.content.size());
    doc->dc_id = f.dc;
    if (!f.file_name.empty()) {
      auto name = tl::make<api::documentAttributeFilename>();
      name->file_name = f.file_name;
      doc->attributes.push_back(std::move(name));
    }
    if (f.video) {
      auto video = tl::make<api::documentAttributeVideo>();
      video->round_message = f.round;
      video->duration = 3;
      video->w = f.round ? 240 : 640;
      video->h = f.round ? 240 : 360;
      doc->attributes.push_back(std::move(video));
    }
    if (f.voice || f.audio_seconds) {
      auto audio = tl::make<api::documentAttributeAudio>();
      audio->voice = f.voice;
      audio->duration = f.audio_seconds.value_or(3);
      doc->attributes.push_back(std::move(audio));
    }
    if (f.sticker_emoji) {
      auto sticker = tl::make<api::documentAttributeSticker>();
      sticker->alt = *f.sticker_emoji;
      sticker->stickerset = tl::make<api::inputStickerSetEmpty>();
      doc->attributes.push_back(std::move(sticker));
    }
    auto media = tl::make<api::messageMediaDocument>();
    media->video = f.video && !f.round;
    media->round = f.round;
    media->voice = f.voice;
    media->document = std::move(doc);
    message->media = std::move(media);
  }
  return message;
}

void FakeTelegram::add_entities(std::int64_t viewer,
                                const std::vector<const FakeMessage*>& messages,
                                std::vector<tl::Ptr<api::User>>& users,
                                std::vector<tl::Ptr<api::Chat>>& chats) const {
  std::set<std::int64_t> user_ids{viewer}, chat_ids;
  for (const FakeMessage* m : messages) {
    if (m->from_id != 0) user_ids.insert(m->from_id);
    if (m->peer.kind == FakeChatKind::user) {
      user_ids.insert(m->peer.id);
    } else {
      chat_ids.insert(m->peer.id);
    }
  }
  for (std::int64_t id : user_ids) {
    if (users_.count(id)) users.push_back(user_object(id, viewer));
  }
  for (std::int64_t id : chat_ids) {
    if (groups_.count(id)) chats.push_back(chat_object(id));
  }
}

FakePeer FakeTelegram::peer_of_input(std::int64_t viewer, const api::InputPeer* input) const {
  if (tl::as<api::inputPeerSelf>(input)) return {FakeChatKind::user, viewer};
  if (const auto* u = tl::as<api::inputPeerUser>(input)) {
    auto it = users_.find(u->user_id);
    if (it == users_.end() || it->second.access_hash != u->access_hash) return {};
    return {FakeChatKind::user, u->user_id};
  }
  if (const auto* c = tl::as<api::inputPeerChat>(input)) return {FakeChatKind::group, c->chat_id};
  if (const auto* ch = tl::as<api::inputPeerChannel>(input)) {
    auto it = groups_.find(ch->channel_id);
    if (it == groups_.end() || it->second.access_hash != ch->access_hash) return {};
    return {FakeChatKind::channel, ch->channel_id};
  }
  return {};
}

void FakeTelegram::install(FakeDc& dc, int dc_id) {
  // Every handler first lets a pending flood wait answer instead.
  auto on = [this, &dc](std::uint32_t id, std::function<Reply(const Request&)> handler) {
    dc.set_handler(id, [this, id, handler = std::move(handler)](const Request& request) {
      if (auto it = flood_waits_.find(id); it != flood_waits_.end()) {
        const int seconds = it->second;
        flood_waits_.erase(it);
        return Reply::error(420, "FLOOD_WAIT_" + std::to_string(seconds));
      }
      return handler(request);
    });
  };

  on(api::updates_getState::ID, [this](const Request& request) {
    const std::int64_t user = require_user(request);
    if (user == 0) return unauthorized();
    api::updates_state state;
    state.pts = pts_of(user);
    state.date = now();
    state.seq = 1;
    return Reply::with(state);
  });

  on(api::auth_sendCode::ID, [this, dc_id](const Request& request) {
    auto send = decode<api::auth_sendCode>(request);
    if (send->api_id == 0 || send->api_hash.empty()) return Reply::error(400, "API_ID_INVALID");
    const FakeUser* user = find_user_by_phone(send->phone_number);
    if (send->phone_number.empty()) return Reply::error(400, "PHONE_NUMBER_INVALID");
    if (user != nullptr && user->home_dc != dc_id) {
      return Reply::error(303, "PHONE_MIGRATE_" + std::to_string(user->home_dc));
    }
    ++codes_sent_;
    LoginCode code{send->phone_number, "hash" + std::to_string(random_positive_i64())};
    codes_[request.auth_key_id] = code;
    api::auth_sentCode sent;
    auto type = tl::make<api::auth_sentCodeTypeApp>();
    type->length = static_cast<std::int32_t>(options_.login_code.size());
    sent.type = std::move(type);
    sent.phone_code_hash = code.hash;
    return Reply::with(sent);
  });

  on(api::auth_signIn::ID, [this](const Request& request) {
    auto sign_in = decode<api::auth_signIn>(request);
    auto code = codes_.find(request.auth_key_id);
    if (code == codes_.end() || code->second.hash != sign_in->phone_code_hash ||
        code->second.phone != sign_in->phone_number) {
      return Reply::error(400, "PHONE_CODE_EXPIRED");
    }
    if (sign_in->phone_code.value_or("") != options_.login_code) {
      return Reply::error(400, "PHONE_CODE_INVALID");
    }
    const FakeUser* user = find_user_by_phone(sign_in->phone_number);
    codes_.erase(code);
    if (user == nullptr) return Reply::with(api::auth_authorizationSignUpRequired{});
    if (user->password) {
      passwords_[request.auth_key_id] = PendingPassword{user->id, {}, {}};
      return Reply::error(401, "SESSION_PASSWORD_NEEDED");
    }
    signed_in_[request.auth_key_id] = user->id;
    api::auth_authorization auth;
    auth.user = user_object(user->id, user->id);
    return Reply::with(auth);
  });

  on(api::account_getPassword::ID,
     [this](const Request& request) { return account_password(request); });
  on(api::auth_checkPassword::ID,
     [this](const Request& request) { return check_password(request); });

  on(api::auth_logOut::ID, [this](const Request& request) {
    ++log_outs_;
    signed_in_.erase(request.auth_key_id);
    return Reply::with(api::auth_loggedOut{});
  });

  on(api::users_getUsers::ID, [this](const Request& request) {
    const std::int64_t user = require_user(request);
    if (user == 0) return unauthorized();
    auto get = decode<api::users_getUsers>(request);
    tl::Writer w;
    std::vector<tl::Ptr<api::User>> found;
    for (const auto& input : get->id) {
      if (tl::as<api::inputUserSelf>(input)) found.push_back(user_object(user, user));
    }
    tl::c::Vector<tl::c::Boxed<api::User>>::write(w, found);
    Reply reply;
    reply.kind = Reply::Kind::result;
    reply.result = w.take();
    return reply;
  });

  on(api::messages_getDialogs::ID, [this](const Request& request) { return get_dialogs(request); });
  on(api::upload_getFile::ID,
     [this, dc_id](const Request& request) { return get_file(dc_id, request); });
  on(api::updates_getDifference::ID,
     [this](const Request& request) { return get_difference(request); });
  on(api::messages_getMessages::ID,
     [this](const Request& request) { return get_messages(request, false); });
  on(api::channels_getMessages::ID,
     [this](const Request& request) { return get_messages(request, true); });

  on(api::updates_getChannelDifference::ID,
     [this](const Request& request) { return get_channel_difference(request); });

  on(api::messages_sendMessage::ID, [this](const Request& request) {
    const std::int64_t user = require_user(request);
    if (user == 0) return unauthorized();
    auto send = decode<api::messages_sendMessage>(request);
    const FakePeer peer = peer_of_input(user, send->peer.get());
    if (peer.id == 0) return Reply::error(400, "PEER_ID_INVALID");
    if (send->message.empty()) return Reply::error(400, "MESSAGE_EMPTY");
    if (send->entities) return Reply::error(400, "ENTITIES_UNEXPECTED");
    if (std::optional<Reply> refused = refuse_send(user, peer)) return *refused;
    std::optional<std::int32_t> reply_to;
    if (const auto* r = tl::as<api::inputReplyToMessage>(send->reply_to)) {
      reply_to = r->reply_to_msg_id;
    }
    for (const SentRecord& s : sent_) {
      if (s.random_id == send->random_id) return Reply::error(400, "RANDOM_ID_DUPLICATE");
    }
    sent_.push_back(SentRecord{peer, send->message, reply_to, send->random_id});
    const std::int32_t id = add_message(user, peer, user, send->message, {}, reply_to);
    const FakeMessage* m = find_message(user, peer, id);
    if (peer.kind == FakeChatKind::channel) {
      return Reply::with(new_message_updates(user, *m, send->random_id));
    }
    api::updateShortSentMessage sent;
    sent.out = true;
    sent.id = id;
    sent.pts = m->pts;
    sent.pts_count = 1;
    sent.date = m->date;
    return Reply::with(sent);
  });

  install_uploads(on);

  on(api::messages_editMessage::ID, [this](const Request& request) {
    const std::int64_t user = require_user(request);
    if (user == 0) return unauthorized();
    auto edit = decode<api::messages_editMessage>(request);
    const FakePeer peer = peer_of_input(user, edit->peer.get());
    FakeMessage* m = const_cast<FakeMessage*>(find_message(user, peer, edit->id));
    if (m == nullptr) return Reply::error(400, "MESSAGE_ID_INVALID");
    if (!m->out) return Reply::error(403, "MESSAGE_AUTHOR_REQUIRED");
    if (std::optional<Reply> refused = refuse_edit(user, peer, *m, edit->message.value_or(""))) {
      return *refused;
    }
    edits_.push_back(EditRecord{peer, edit->id, edit->message.value_or("")});
    m->text = edit->message.value_or("");
    api::updates updates;
    if (peer.kind == FakeChatKind::channel) {
      auto u = tl::make<api::updateEditChannelMessage>();
      u->message = message_object(*m);
      u->pts = ++account(user).channel_pts[peer.id];
      u->pts_count = 1;
      updates.updates.push_back(std::move(u));
    } else {
      auto u = tl::make<api::updateEditMessage>();
      u->message = message_object(*m);
      u->pts = ++account(user).pts;
      u->pts_count = 1;
      updates.updates.push_back(std::move(u));
    }
    add_entities(user, {m}, updates.users, updates.chats);
    updates.date = now();
    return Reply::with(updates);
  });

  on(api::auth_exportAuthorization::ID, [this](const Request& request) {
    const std::int64_t user = require_user(request);
    if (user == 0) return unauthorized();
    auto e = decode<api::auth_exportAuthorization>(request);
    if (e->dc_id < 1 || e->dc_id > dc_count()) return Reply::error(400, "DC_ID_INVALID");
    ++exports_;
    api::auth_exportedAuthorization out;
    out.id = next_export_++;
    out.bytes = crypto::random_bytes(32);
    exported_[out.id] = {user, out.bytes};
    return Reply::with(out);
  });

  on(api::auth_importAuthorization::ID, [this](const Request& request) {
    auto i = decode<api::auth_importAuthorization>(request);
    auto it = exported_.find(i->id);
    if (it == exported_.end() || it->second.second != i->bytes) {
      return Reply::error(400, "AUTH_BYTES_INVALID");
    }
    const std::int64_t user = it->second.first;
    exported_.erase(it);
    signed_in_[request.auth_key_id] = user;
    api::auth_authorization auth;
    auth.user = user_object(user, user);
    return Reply::with(auth);
  });
}

Reply FakeTelegram::account_password(const Request& request) {
  auto pending = passwords_.find(request.auth_key_id);
  const std::int64_t user_id =
      pending != passwords_.end() ? pending->second.user_id : require_user(request);
  if (user_id == 0) return unauthorized();
  const FakeUser& user = users_.at(user_id);
  api::account_password out;
  out.new_algo = tl::make<api::passwordKdfAlgoUnknown>();
  out.new_secure_algo = tl::make<api::securePasswordKdfAlgoUnknown>();
  out.secure_random = crypto::random_bytes(32);
  if (user.password) {
    Srp srp;
    PendingPassword exchange{user_id, crypto::random_bytes(256), {}};
    exchange.B = srp.public_B(*user.password, exchange.b);
    auto algo = tl::make<api::passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow>();
    algo->salt1 = kSalt1;
    algo->salt2 = kSalt2;
    algo->g = kSrpG;
    algo->p = Bytes(crypto::telegram_dh_prime().begin(), crypto::telegram_dh_prime().end());
    out.has_password = true;
    out.current_algo = std::move(algo);
    out.srp_B = exchange.B;
    out.srp_id = random_positive_i64();
    out.hint = user.hint;
    passwords_[request.auth_key_id] = std::move(exchange);
  }
  return Reply::with(out);
}

Reply FakeTelegram::check_password(const Request& request) {
  auto pending = passwords_.find(request.auth_key_id);
  if (pending == passwords_.end() || pending->second.B.empty()) {
    return Reply::error(400, "SRP_ID_INVALID");
  }
  auto check = decode<api::auth_checkPassword>(request);
  const auto* srp_input = tl::as<api::inputCheckPasswordSRP>(check->password);
  const FakeUser& user = users_.at(pending->second.user_id);
  if (srp_input == nullptr || !user.password ||
      !Srp{}.verify(*user.password, pending->second.b, pending->second.B, srp_input->A,
                    srp_input->M1)) {
    return Reply::error(400, "PASSWORD_HASH_INVALID");
  }
  passwords_.erase(pending);
  signed_in_[request.auth_key_id] = user.id;
  api::auth_authorization auth;
  auth.user = user_object(user.id, user.id);
  return Reply::with(auth);
}

Reply FakeTelegram::get_dialogs(const Request& request) {
  const std::int64_t user = require_user(request);
  if (user == 0) return unauthorized();
  ++dialog_pages_;
  auto get = decode<api::messages_getDialogs>(request);
  const Account& a = account(user);
  // The last message of each dialog decides its place; the list is newest first.
  std::vector<const FakeMessage*> tops;
  for (const FakePeer& peer : a.dialogs) {
    const FakeMessage* top = nullptr;
    for (const FakeMessage& m : a.messages) {
      if (m.peer == peer && (top == nullptr || m.id > top->id)) top = &m;
    }
    if (top != nullptr) tops.push_back(top);
  }
  std::size_t start = 0;
  if (get->offset_id != 0 || get->offset_date != 0) {
    const FakePeer offset_peer = peer_of_input(user, get->offset_peer.get());
    start = tops.size();
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (tops[i]->peer == offset_peer && tops[i]->id == get->offset_id) {
        start = i + 1;
        break;
      }
    }
  }
  const std::size_t limit = static_cast<std::size_t>(std::clamp(get->limit, 0, 100));
  const std::size_t end = std::min(tops.size(), start + limit);
  std::vector<const FakeMessage*> page(tops.begin() + static_cast<std::ptrdiff_t>(start),
                                       tops.begin() + static_cast<std::ptrdiff_t>(end));
  api::messages_dialogsSlice slice;
  slice.count = static_cast<std::int32_t>(tops.size());
  for (const FakeMessage* m : page) {
    auto dialog = tl::make<api::dialog>();
    dialog->peer = peer_object(m->peer);
    dialog->top_message = m->id;
    dialog->notify_settings = tl::make<api::peerNotifySettings>();
    if (m->peer.kind == FakeChatKind::channel) dialog->pts = a.channel_pts.at(m->peer.id);
    slice.dialogs.push_back(std::move(dialog));
    slice.messages.push_back(message_object(*m));
  }
  add_entities(user, page, slice.users, slice.chats);
  if (start == 0 && tops.size() <= limit) {
    api::messages_dialogs all;
    all.dialogs = std::move(slice.dialogs);
    all.messages = std::move(slice.messages);
    all.users = std::move(slice.users);
    all.chats = std::move(slice.chats);
    return Reply::with(all);
  }
  return Reply::with(slice);
}

Reply FakeTelegram::get_file(int dc_id, const Request& request) {
  auto get = decode<api::upload_getFile>(request);
  file_parts_.push_back(FilePartRecord{dc_id, get->offset, get->limit});
  std::chrono::milliseconds delay = file_answer_delay_;
  if (auto fault = file_part_faults_.find(get->offset); fault != file_part_faults_.end()) {
    FilePartFault f = std::move(fault->second);
    file_part_faults_.erase(fault);
    if (f.error_code != 0)
      return Reply::error(f.error_code, f.error_message).after(delay + f.delay);
    delay += f.delay;
  }
  Reply answer = file_part(dc_id, *get, request);
  return delay.count() > 0 ? std::move(answer).after(delay) : answer;
}

Reply FakeTelegram::file_part(int dc_id, const api::upload_getFile& get_file,
                              const Request& request) {
  const api::upload_getFile* get = &get_file;
  constexpr std::int64_t kMiB = 1024 * 1024;
  if (get->limit <= 0 || get->limit % 4096 != 0 || kMiB % get->limit != 0) {
    return Reply::error(400, "LIMIT_INVALID");
  }
  if (get->offset < 0 || get->offset % 4096 != 0 ||
      get->offset / kMiB != (get->offset + get->limit - 1) / kMiB) {
    return Reply::error(400, "OFFSET_INVALID");
  }
  const auto* location = tl::as<api::inputDocumentFileLocation>(get->location);
  if (location == nullptr) return Reply::error(400, "LOCATION_INVALID");
  auto it = files_.find(location->id);
  if (it == files_.end() || it->second.access_hash != location->access_hash) {
    return Reply::error(400, "LOCATION_INVALID");
  }
  const FakeFile& file = it->second;
  if (file.dc != dc_id) return Reply::error(303, "FILE_MIGRATE_" + std::to_string(file.dc));
  if (require_user(request) == 0) return unauthorized();
  if (file.reference != location->file_reference) {
    return Reply::error(400, "FILE_REFERENCE_EXPIRED");
  }
  const std::size_t begin = std::min(file.content.size(), static_cast<std::size_t>(get->offset));
  const std::size_t end =
      std::min(file.content.size(), begin + static_cast<std::size_t>(get->limit));
  // upload.file written field by field, so that the part goes from the file straight into
  // the answer.
  tl::Writer w(64 + (end - begin));
  w.write_u32(api::upload_file::ID);
  api::storage_fileUnknown().write(w);
  w.write_i32(now());
  w.write_bytes(std::span(file.content).subspan(begin, end - begin));
  Reply reply;
  reply.kind = Reply::Kind::result;
  reply.result = w.take();
  return reply;
}

Reply FakeTelegram::get_difference(const Request& request) {
  const std::int64_t user = require_user(request);
  if (user == 0) return unauthorized();
  ++differences_;
  auto get = decode<api::updates_getDifference>(request);
  const Account& a = account(user);
  std::vector<const FakeMessage*> missed;
  // Channels keep their own counters: the account's difference only names the channels with
  // news since the state's date (updateChannelTooLong), whose own difference brings them.
  std::vector<const FakeMessage*> channel_news;
  std::set<std::int64_t> channels;
  for (const FakeMessage& m : a.messages) {
    if (m.peer.kind != FakeChatKind::channel && m.pts > get->pts) missed.push_back(&m);
    if (m.peer.kind == FakeChatKind::channel && m.date >= get->date &&
        channels.insert(m.peer.id).second) {
      channel_news.push_back(&m);
    }
  }
  if (missed.empty() && channel_news.empty()) {
    api::updates_differenceEmpty empty;
    empty.date = now();
    empty.seq = 1;
    return Reply::with(empty);
  }
  api::updates_difference diff;
  for (const FakeMessage* m : missed) diff.new_messages.push_back(message_object(*m));
  for (const FakeMessage* m : channel_news) {
    auto too_long = tl::make<api::updateChannelTooLong>();
    too_long->channel_id = m->peer.id;
    diff.other_updates.push_back(std::move(too_long));
    missed.push_back(m);  // its chat comes with the answer
  }
  add_entities(user, missed, diff.users, diff.chats);
  auto state = tl::make<api::updates_state>();
  state->pts = a.pts;
  state->date = now();
  state->seq = 1;
  diff.state = std::move(state);
  return Reply::with(diff);
}

Reply FakeTelegram::get_messages(const Request& request, bool channel) {
  const std::int64_t user = require_user(request);
  if (user == 0) return unauthorized();
  std::vector<tl::Ptr<api::InputMessage>> ids;
  FakePeer only{};
  if (channel) {
    auto get = decode<api::channels_getMessages>(request);
    const auto* input = tl::as<api::inputChannel>(get->channel);
    if (input == nullptr) return Reply::error(400, "CHANNEL_INVALID");
    only = {FakeChatKind::channel, input->channel_id};
    ids = std::move(get->id);
  } else {
    auto get = decode<api::messages_getMessages>(request);
    ids = std::move(get->id);
  }
  std::vector<const FakeMessage*> found;
  for (const auto& input : ids) {
    const auto* by_id = tl::as<api::inputMessageID>(input);
    if (by_id == nullptr) continue;
    for (const FakeMessage& m : account(user).messages) {
      const bool in_scope = channel ? m.peer == only : m.peer.kind != FakeChatKind::channel;
      if (m.id == by_id->id && in_scope) found.push_back(&m);
    }
  }
  api::messages_messages out;
  for (const FakeMessage* m : found) out.messages.push_back(message_object(*m));
  add_entities(user, found, out.users, out.chats);
  return Reply::with(out);
}

Reply FakeTelegram::get_channel_difference(const Request& request) {
  const std::int64_t user = require_user(request);
  if (user == 0) return unauthorized();
  auto get = decode<api::updates_getChannelDifference>(request);
  const auto* input = tl::as<api::inputChannel>(get->channel);
  if (input == nullptr) return Reply::error(400, "CHANNEL_INVALID");
  const FakePeer channel{FakeChatKind::channel, input->channel_id};
  Account& a = account(user);
  const std::int32_t pts = a.channel_pts[channel.id];
  std::vector<const FakeMessage*> missed;
  for (const FakeMessage& m : a.messages) {
    if (m.peer == channel && m.pts > get->pts) missed.push_back(&m);
  }
  if (missed.empty()) {
    api::updates_channelDifferenceEmpty empty;
    empty.final_ = true;
    empty.pts = pts;
    return Reply::with(empty);
  }
  api::updates_channelDifference diff;
  diff.final_ = true;
  diff.pts = pts;
  for (const FakeMessage* m : missed) diff.new_messages.push_back(message_object(*m));
  add_entities(user, missed, diff.users, diff.chats);
  return Reply::with(diff);
}

// ---- What production does to a real account day to day ----

void FakeTelegram::push_short_message(std::int64_t owner, std::int32_t message_id) {
  const FakeMessage* m = find_message(owner, {}, message_id);
  if (m == nullptr) return;
  auto reply_header = [&]() -> tl::Ptr<api::MessageReplyHeader> {
    if (!m->reply_to) return nullptr;
    auto reply = tl::make<api::messageReplyHeader>();
    reply->reply_to_msg_id = *m->reply_to;
    if (m->reply_to_peer) reply->reply_to_peer_id = peer_object(*m->reply_to_peer);
    return reply;
  };
  if (m->peer.kind == FakeChatKind::user) {
    api::updateShortMessage u;
    u.out = m->out;
    u.id = m->id;
    u.user_id = m->peer.id;  // the other party, also for the owner's own messages
    u.message = m->text;
    u.pts = m->pts;
    u.pts_count = 1;
    u.date = m->date;
    u.reply_to = reply_header();
    push_to_all(u);
  } else if (m->peer.kind == FakeChatKind::group) {
    api::updateShortChatMessage u;
    u.out = m->out;
    u.id = m->id;
    u.from_id = m->from_id;
    u.chat_id = m->peer.id;
    u.message = m->text;
    u.pts = m->pts;
    u.pts_count = 1;
    u.date = m->date;
    u.reply_to = reply_header();
    push_to_all(u);
  } else {
    push_message(owner, message_id);  // channels have no short form
  }
}

void FakeTelegram::reply_across_chats(std::int64_t owner, std::int32_t message_id, FakePeer other,
                                      std::int32_t id) {
  for (FakeMessage& m : account(owner).messages) {
    if (m.id != message_id) continue;
    m.reply_to = id;
    m.reply_to_peer = other;
  }
}

void FakeTelegram::forget_keys(int dc) {
  for (std::int64_t id : dcs_.at(dc)->forget_auth_keys()) signed_in_.erase(id);
}

void FakeTelegram::push_background_update(std::int64_t owner, int index) {
  Account& a = account(owner);
  // Someone the owner talks with, for statuses and typing: the first user of a dialog.
  std::int64_t someone = owner;
  for (const FakePeer& peer : a.dialogs) {
    if (peer.kind == FakeChatKind::user && peer.id != owner) {
      someone = peer.id;
      break;
    }
  }
  // Updates without a sequence of their own travel alone, in updateShort.
  auto push_short = [&](tl::Ptr<api::Update> update) {
    api::updateShort u;
    u.update = std::move(update);
    u.date = now();
    push_to_all(u);
  };
  switch (index % 5) {
    case 0: {
      auto status = tl::make<api::updateUserStatus>();
      status->user_id = someone;
      auto online = tl::make<api::userStatusOnline>();
      online->expires = now() + 300;
      status->status = std::move(online);
      push_short(std::move(status));
      return;
    }
    case 1: {
      auto typing = tl::make<api::updateUserTyping>();
      typing->user_id = someone;
      typing->action = tl::make<api::sendMessageTypingAction>();
      push_short(std::move(typing));
      return;
    }
    case 2: {
      // The other side read the owner's messages: the owner's pts moves.
      auto read = tl::make<api::updateReadHistoryOutbox>();
      read->peer = peer_object({FakeChatKind::user, someone});
      read->max_id = a.next_message_id - 1;
      read->pts = ++a.pts;
      read->pts_count = 1;
      api::updates u;
      u.updates.push_back(std::move(read));
      u.date = now();
      push_to_all(u);
      return;
    }
    case 3: {
      // Somebody edits the first message they wrote to the owner.
      FakeMessage* edited = nullptr;
      for (FakeMessage& m : a.messages) {
        if (!m.out && m.peer.kind != FakeChatKind::channel) {
          edited = &m;
          break;
        }
      }
      if (edited == nullptr) break;
      edited->text += " (edited)";
      auto edit = tl::make<api::updateEditMessage>();
      edit->message = message_object(*edited);
      edit->pts = ++a.pts;
      edit->pts_count = 1;
      api::updates u;
      u.updates.push_back(std::move(edit));
      add_entities(owner, {edited}, u.users, u.chats);
      u.date = now();
      push_to_all(u);
      return;
    }
    default:
      break;
  }
  // A stranger writes first, in the short form.
  const std::int64_t stranger = 900000 + (index % 40);
  if (!users_.count(stranger)) {
    add_user({stranger, 0, "Stranger" + std::to_string(stranger), "", std::nullopt, "", 2, {}, {}});
  }
  push_short_message(owner, add_message(owner, {FakeChatKind::user, stranger}, stranger,
                                        "hello number " + std::to_string(index)));
}

// Refusals of sends and edits by chat kind and the account's rights (see the header).

void FakeTelegram::set_rights(std::int64_t user_id, FakePeer chat, FakeRights rights) {
  rights_[{user_id, chat}] = rights;
}

void FakeTelegram::set_limited(std::int64_t user_id, bool limited) {
  if (limited) {
    limited_.insert(user_id);
  } else {
    limited_.erase(user_id);
  }
}

void FakeTelegram::block(std::int64_t blocker, std::int64_t blocked) {
  blocks_.insert({blocker, blocked});
}

void FakeTelegram::revoke_authorizations(std::int64_t user_id) {
  std::erase_if(signed_in_, [user_id](const auto& entry) { return entry.second == user_id; });
}

FakeRights FakeTelegram::rights_of(std::int64_t user, FakePeer peer) const {
  auto it = rights_.find({user, peer});
  return it == rights_.end() ? FakeRights{} : it->second;
}

std::optional<Reply> FakeTelegram::refuse_send(std::int64_t user, FakePeer peer) const {
  const FakeRights rights = rights_of(user, peer);
  switch (peer.kind) {
    case FakeChatKind::user:
      if (blocks_.count({peer.id, user}) != 0) return Reply::error(403, "USER_IS_BLOCKED");
      return std::nullopt;
    case FakeChatKind::group:
      if (!rights.member) return Reply::error(403, "CHAT_WRITE_FORBIDDEN");
      return std::nullopt;
    case FakeChatKind::channel:
      break;
  }
  auto group = groups_.find(peer.id);
  const bool broadcast = group != groups_.end() && !group->second.megagroup;
  if (limited_.count(user) != 0) return Reply::error(400, "USER_BANNED_IN_CHANNEL");
  if (broadcast) {
    if (!rights.admin) return Reply::error(403, "CHAT_WRITE_FORBIDDEN");
    return std::nullopt;
  }
  if (rights.admin) return std::nullopt;  // admins are above restrictions and slow mode
  if (rights.restricted) return Reply::error(400, "CHAT_RESTRICTED");
  if (rights.slowmode_seconds > 0) {
    std::int32_t last = 0;
    auto account_it = accounts_.find(user);
    if (account_it != accounts_.end()) {
      for (const FakeMessage& m : account_it->second.messages) {
        if (m.peer == peer && m.from_id == user) last = std::max(last, m.date);
      }
    }
    const std::int32_t wait = last + rights.slowmode_seconds - now();
    if (last != 0 && wait > 0) return Reply::error(420, "SLOWMODE_WAIT_" + std::to_string(wait));
  }
  return std::nullopt;
}

std::optional<Reply> FakeTelegram::refuse_edit(std::int64_t user, FakePeer peer,
                                               const FakeMessage& message,
                                               const std::string& text) const {
  if (peer.kind == FakeChatKind::channel) {
    auto group = groups_.find(peer.id);
    const bool broadcast = group != groups_.end() && !group->second.megagroup;
    if (broadcast && !rights_of(user, peer).admin) {
      return Reply::error(403, "CHAT_ADMIN_REQUIRED");
    }
  }
  if (message.text == text) return Reply::error(400, "MESSAGE_NOT_MODIFIED");
  return std::nullopt;
}

void FakeTelegram::delete_message(std::int64_t owner, std::int32_t message_id) {
  const FakeMessage* m = find_message(owner, {}, message_id);
  if (m == nullptr) return;
  const FakePeer peer = m->peer;
  Account& a = account(owner);
  std::erase_if(a.messages, [message_id](const FakeMessage& x) { return x.id == message_id; });
  api::updates updates;
  if (peer.kind == FakeChatKind::channel) {
    auto u = tl::make<api::updateDeleteChannelMessages>();
    u->channel_id = peer.id;
    u->messages = {message_id};
    u->pts = ++a.channel_pts[peer.id];
    u->pts_count = 1;
    updates.updates.push_back(std::move(u));
  } else {
    auto u = tl::make<api::updateDeleteMessages>();
    u->messages = {message_id};
    u->pts = ++a.pts;
    u->pts_count = 1;
    updates.updates.push_back(std::move(u));
  }
  updates.date = now();
  updates.seq = 0;
  push_to_all(updates);
}

}  // namespace fake_dc
