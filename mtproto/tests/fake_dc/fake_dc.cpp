#include "mtproto/tests/fake_dc/fake_dc.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <deque>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/message.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tl/error.hpp"
#include "mtproto/tl/generated/api.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/tl/service.hpp"
#include "mtproto/transport/connection.hpp"

namespace fake_dc {

namespace asio = boost::asio;
namespace crypto = mtproto::crypto;
namespace tl = mtproto::tl;
namespace mt = mtproto::tl::mt;
namespace api = mtproto::tl::api;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kPlainHeader = 20;  // auth_key_id, message_id, message_data_length

std::int64_t random_i64() {
  return static_cast<std::int64_t>(crypto::random_u64());
}

// The connection wrappers around an API request, outermost first.
bool is_wrapper(std::uint32_t id) {
  return id == api::invokeWithLayer::ID || id == api::initConnection::ID ||
         id == api::invokeWithoutUpdates::ID || id == api::invokeAfterMsg::ID;
}

}  // namespace

Reply Reply::with(const tl::Object& result) {
  Reply r;
  r.kind = Kind::result;
  r.result = tl::serialize(result);
  return r;
}

Reply Reply::error(std::int32_t code, std::string message) {
  Reply r;
  r.kind = Kind::error;
  r.error_code = code;
  r.error_message = std::move(message);
  return r;
}

// One client connection: the plain messages of the handshake, then encrypted sessions.
class FakeDc::Connection : public std::enable_shared_from_this<FakeDc::Connection> {
 public:
  Connection(FakeDc& dc, mtproto::transport::Connection transport, int number)
      : dc_(dc),
        transport_(std::move(transport)),
        number_(number),
        responder_(dc.options_.rsa_keys, dc.options_.dc_id, dc.options_.handshake),
        wake_(dc.executor_) {}

  asio::awaitable<void> run() {
    // Whichever loop ends first (the client went away, broke the protocol, or shut() was
    // called) ends the other.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, read_loop(), asio::deferred),
        asio::co_spawn(executor, write_loop(), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    transport_.close();
  }

  void send_transport_error(std::int32_t code) {
    Bytes payload(4);
    crypto::store_le32(payload.data(), static_cast<std::uint32_t>(code));
    outbox_.push_back(std::move(payload));
    wake_.cancel();
  }

  void send_update(const Bytes& update) {
    if (key_id_ == 0 || session_id_ == 0) return;
    std::vector<Out> out{{update, true, false}};
    queue(std::move(out));
  }

 private:
  struct Out {
    Bytes body;
    bool content = true;
    bool response = true;
  };

  asio::awaitable<void> read_loop() {
    for (;;) {
      const Bytes packet = co_await transport_.receive();
      if (packet.size() < 8) throw std::runtime_error("packet too short");
      if (crypto::load_le64(packet.data()) == 0) {
        on_plain(packet);
        continue;
      }
      const bool first = !encrypted_seen_;
      encrypted_seen_ = true;
      int& forged = dc_.faults_.not_found_on_first_packet;
      const bool forge = first && forged > 0;
      if (forge) --forged;
      if (forge || !on_encrypted(packet)) {
        co_await transport_.send_transport_error(-404);
        co_return;
      }
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      while (outbox_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closing_) co_return;
      }
      Bytes packet = std::move(outbox_.front());
      outbox_.pop_front();
      co_await transport_.send(packet);
      // Encrypted into a kept buffer when one fits, as the client's packets are.
      mtproto::buffer_pool::give_back(std::move(packet));
    }
  }

  void on_plain(ByteView packet) {
    if (packet.size() < kPlainHeader) throw std::runtime_error("short plain message");
    const std::uint32_t length = crypto::load_le32(packet.data() + 16);
    if (length > packet.size() - kPlainHeader) throw std::runtime_error("bad plain length");
    const Bytes reply = responder_.on_message(packet.subspan(kPlainHeader, length));
    Bytes out(kPlainHeader);
    crypto::store_le64(out.data() + 8, static_cast<std::uint64_t>(dc_.clock_.next_id(
                                           dc_.options_.handshake.clock_skew, true)));
    crypto::store_le32(out.data() + 16, static_cast<std::uint32_t>(reply.size()));
    out.insert(out.end(), reply.begin(), reply.end());
    outbox_.push_back(std::move(out));
    wake_.cancel();
    if (auto made = responder_.result()) {
      const auto key = crypto::AuthKey(made->auth_key);
      dc_.keys_.insert_or_assign(key.id(), KeyState{key, made->server_salt});
    }
  }

  // False when the packet is for a key we do not know or fails decryption.
  bool on_encrypted(ByteView packet) {
    const auto key_id = static_cast<std::int64_t>(crypto::load_le64(packet.data()));
    auto found = dc_.keys_.find(key_id);
    if (found == dc_.keys_.end()) return false;
    KeyState& key = found->second;
    crypto::DecryptedMessage message;
    try {
      message = crypto::decrypt_message(key.key, crypto::Direction::client_to_server, packet);
    } catch (const crypto::CryptoError&) {
      return false;
    }
    key_id_ = key_id;
    session_id_ = message.header.session_id;
    const std::int64_t outer_id = message.header.msg_id;
    const std::int32_t outer_seq = message.header.seq_no;
    Faults& faults = dc_.faults_;

    // The checks a server makes before it looks inside: time, then salt.
    const auto now = ServerClock::now(faults.clock_skew);
    const auto at = ServerClock::time_of(outer_id);
    std::int32_t time_code = 0;
    if (at < now - std::chrono::seconds(300)) time_code = 16;
    if (at > now + std::chrono::seconds(30)) time_code = 17;
    if (outer_id % 4 != 0) time_code = 18;
    if (time_code != 0) {
      mt::bad_msg_notification bad;
      bad.bad_msg_id = outer_id;
      bad.bad_msg_seqno = outer_seq;
      bad.error_code = time_code;
      ++dc_.records_.bad_time_notices;
      queue({{tl::serialize(bad), false, true}});
      return true;
    }
    if (faults.wrong_salt_first && !salt_changed_) {
      salt_changed_ = true;
      key.salt = random_i64();
    }
    if (message.header.salt != key.salt) {
      mt::bad_server_salt bad;
      bad.bad_msg_id = outer_id;
      bad.bad_msg_seqno = outer_seq;
      bad.error_code = 48;
      bad.new_server_salt = key.salt;
      ++dc_.records_.bad_server_salts;
      queue({{tl::serialize(bad), false, true}});
      return true;
    }

    std::vector<Out> out;
    if (SessionState& session = dc_.sessions_[session_id_]; !session.announced) {
      session.announced = true;
      if (faults.announce_new_session) {
        mt::new_session_created created;
        created.first_msg_id = outer_id;
        created.unique_id = random_i64();
        created.server_salt = key.salt;
        ++dc_.records_.new_sessions;
        out.push_back({tl::serialize(created), true, false});
      }
    }
    std::vector<Out> answers;
    tl::Reader r(message.body);
    if (r.peek_u32() == tl::kMsgContainerId) {
      r.read_u32();
      ++dc_.records_.containers_received;
      for (const auto& item : mt::read_msg_container(r)) {
        if (!on_message(item.msg_id, item.body, answers)) return true;
      }
    } else if (!on_message(outer_id, message.body, answers)) {
      return true;
    }
    if (faults.out_of_order_replies) std::reverse(answers.begin(), answers.end());
    for (Out& a : answers) out.push_back(std::move(a));
    if (!out.empty()) queue(std::move(out));
    if (destroy_key_after_reply_) {
      dc_.keys_.erase(key_id_);
      key_id_ = 0;
      destroy_key_after_reply_ = false;
    }
    return true;
  }

  // False when the connection is to be dropped.
  bool on_message(std::int64_t msg_id, ByteView body, std::vector<Out>& out) {
    Records& records = dc_.records_;
    const std::uint32_t id = tl::Reader(body).peek_u32();
    switch (id) {
      case mt::msgs_ack::ID: {
        const auto ack = tl::decode_as<mt::msgs_ack>(body);
        records.acked.insert(ack->msg_ids.begin(), ack->msg_ids.end());
        return true;
      }
      case mt::ping::ID:
      case mt::ping_delay_disconnect::ID: {
        records.service_requests.push_back(id);
        mt::pong pong;
        pong.msg_id = msg_id;
        if (id == mt::ping::ID) {
          pong.ping_id = tl::decode_as<mt::ping>(body)->ping_id;
        } else {
          auto ping = tl::decode_as<mt::ping_delay_disconnect>(body);
          pong.ping_id = ping->ping_id;
          records.last_disconnect_delay = ping->disconnect_delay;
        }
        out.push_back({tl::serialize(pong), true, true});
        return true;
      }
      case mt::get_future_salts::ID: {
        // Answered bare with 1 to 64 salts and their windows, from now on. This server keeps
        // one salt per key (it changes only through the wrong_salt_first fault), so every
        // window names the key's salt: a client that switches to a later one is still right.
        records.service_requests.push_back(id);
        const std::int32_t wanted = tl::decode_as<mt::get_future_salts>(body)->num;
        mt::future_salts salts;
        salts.req_msg_id = msg_id;
        salts.now = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  ServerClock::now(dc_.faults_.clock_skew))
                                                  .count());
        constexpr std::int32_t kWindow = 3600;
        salts.salts.resize(static_cast<std::size_t>(std::clamp(wanted, 1, 64)));
        std::int32_t since = salts.now;
        for (mt::future_salt& salt : salts.salts) {
          salt.valid_since = since;
          salt.valid_until = since + kWindow;
          salt.salt = dc_.keys_.at(key_id_).salt;
          since += kWindow;
        }
        out.push_back({tl::serialize(salts), true, true});
        return true;
      }
      case mt::msg_resend_req::ID:
      case mt::msgs_state_req::ID:
        records.service_requests.push_back(id);
        return true;
      case mt::destroy_session::ID: {
        // Forgets another session of the same key and answers bare, naming that session.
        records.service_requests.push_back(id);
        const std::int64_t other = tl::decode_as<mt::destroy_session>(body)->session_id;
        const bool known = other != session_id_ && dc_.sessions_.erase(other) > 0;
        if (known) {
          mt::destroy_session_ok ok;
          ok.session_id = other;
          out.push_back({tl::serialize(ok), true, true});
        } else {
          mt::destroy_session_none none;
          none.session_id = other;
          out.push_back({tl::serialize(none), true, true});
        }
        return true;
      }
      case mt::destroy_auth_key::ID:
        // Answers bare with the key itself, then forgets the key.
        records.service_requests.push_back(id);
        out.push_back({tl::serialize(mt::destroy_auth_key_ok{}), true, true});
        destroy_key_after_reply_ = true;
        return true;
      default:
        break;
    }
    return on_request(msg_id, body, out);
  }

  bool on_request(std::int64_t msg_id, ByteView body, std::vector<Out>& out) {
    Records& records = dc_.records_;
    Bytes request(body.begin(), body.end());
    std::uint32_t function_id = tl::Reader(body).peek_u32();
    try {
      // Unwrap invokeWithLayer(initConnection(query)) and the like, recording the wrappers.
      std::int32_t layer = 0;
      while (is_wrapper(function_id)) {
        tl::Ptr<tl::Object> wrapper = tl::decode(request);
        tl::Object* query = nullptr;
        if (auto* with_layer = tl::as<api::invokeWithLayer>(wrapper)) {
          layer = with_layer->layer;
          query = with_layer->query.get();
        } else if (auto* init = tl::as<api::initConnection>(wrapper)) {
          records.init_connections.push_back(InitConnectionRecord{
              number_, layer, init->api_id, init->device_model, init->system_version,
              init->app_version, init->system_lang_code, init->lang_pack, init->lang_code});
          query = init->query.get();
        } else if (auto* without = tl::as<api::invokeWithoutUpdates>(wrapper)) {
          query = without->query.get();
        } else if (auto* after = tl::as<api::invokeAfterMsg>(wrapper)) {
          query = after->query.get();
        }
        request = tl::serialize(*query);
        function_id = crypto::load_le32(request.data());
      }
    } catch (const tl::TlError&) {
      out.push_back(rpc_error(msg_id, 400, "INPUT_REQUEST_INVALID"));
      return true;
    }
    records.requests.push_back(function_id);
    if (dc_.faults_.drop_connection_on == function_id) {
      transport_.close();
      return false;
    }

    auto handler = dc_.handlers_.find(function_id);
    Reply reply = handler == dc_.handlers_.end()
                      ? Reply::error(400, "INPUT_METHOD_INVALID")
                      : handler->second(Request{function_id, request, msg_id, number_, key_id_});
    std::optional<Out> answer;
    if (reply.kind == Reply::Kind::result) {
      answer = rpc_result(msg_id, reply.result);
    } else if (reply.kind == Reply::Kind::error) {
      answer = rpc_error(msg_id, reply.error_code, reply.error_message);
    }
    if (!answer) return true;
    if (reply.delay.count() > 0) {
      send_later(std::move(*answer), reply.delay);
    } else {
      out.push_back(std::move(*answer));
    }
    return true;
  }

  Out rpc_result(std::int64_t req_msg_id, ByteView result) {
    tl::Writer w(12 + result.size());
    if (dc_.faults_.gzip_answers) {
      tl::Writer packed;
      mt::write_gzip_packed(packed, result);
      mt::write_rpc_result(w, req_msg_id, packed.data());
    } else {
      mt::write_rpc_result(w, req_msg_id, result);
    }
    return {w.take(), true, true};
  }

  Out rpc_error(std::int64_t req_msg_id, std::int32_t code, const std::string& message) {
    mt::rpc_error error;
    error.error_code = code;
    error.error_message = message;
    return rpc_result(req_msg_id, tl::serialize(error));
  }

  void send_later(Out answer, std::chrono::milliseconds delay) {
    auto self = shared_from_this();
    asio::co_spawn(
        dc_.executor_,
        [self, answer = std::move(answer), delay]() mutable -> asio::awaitable<void> {
          asio::steady_timer timer(self->dc_.executor_, delay);
          co_await timer.async_wait(asio::use_awaitable);
          if (self->transport_.is_open()) self->queue({std::move(answer)});
        },
        asio::detached);
  }

  // Encrypts messages for the client: one packet each, or one container for all.
  void queue(std::vector<Out> messages) {
    KeyState& key = dc_.keys_.at(key_id_);
    SessionState& session = dc_.sessions_[session_id_];
    const Faults& faults = dc_.faults_;
    auto seq_no = [&](bool content) {
      return content ? session.content_count++ * 2 + 1 : session.content_count * 2;
    };
    auto encrypt = [&](std::int64_t msg_id, std::int32_t seq, ByteView body) {
      const crypto::MessageHeader header{key.salt, session_id_, msg_id, seq};
      Bytes packet =
          crypto::encrypt_message(key.key, crypto::Direction::server_to_client, header, body);
      if (faults.duplicate_replies) outbox_.push_back(packet);
      outbox_.push_back(std::move(packet));
    };
    auto next_id = [&](const Out& m) {
      const std::int64_t id = dc_.clock_.next_id(faults.clock_skew, m.response);
      if (m.content) dc_.records_.content_sent.insert(id);
      return id;
    };

    if (faults.answers_in_containers) {
      std::vector<mt::ContainerMessage> items;
      for (const Out& m : messages) {
        const std::int64_t id = next_id(m);
        items.push_back({id, seq_no(m.content), m.body});
      }
      tl::Writer w;
      mt::write_msg_container(w, items);
      encrypt(dc_.clock_.next_id(faults.clock_skew, false), seq_no(false), w.data());
    } else {
      for (const Out& m : messages) {
        const std::int64_t id = next_id(m);
        encrypt(id, seq_no(m.content), m.body);
      }
    }
    wake_.cancel();
  }

 public:
  void shut() {
    closing_ = true;
    transport_.close();
    wake_.cancel();
  }

 private:
  FakeDc& dc_;
  mtproto::transport::Connection transport_;
  int number_;
  HandshakeResponder responder_;
  std::deque<Bytes> outbox_;
  asio::steady_timer wake_;
  std::int64_t key_id_ = 0;
  std::int64_t session_id_ = 0;
  bool salt_changed_ = false;
  bool closing_ = false;
  bool destroy_key_after_reply_ = false;
  bool encrypted_seen_ = false;  // an encrypted packet came on this connection
};

FakeDc::FakeDc(asio::any_io_executor executor, FakeDcOptions options)
    : executor_(executor),
      options_(std::move(options)),
      acceptor_(executor, tcp::endpoint(asio::ip::address_v4::loopback(), options_.port)),
      port_(acceptor_.local_endpoint().port()) {
  install_default_handlers();
}

FakeDc::~FakeDc() = default;

std::uint16_t FakeDc::port() const {
  return port_;
}

void FakeDc::set_listening(bool listening) {
  if (!listening) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  if (acceptor_.is_open() || stopped_) return;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  asio::co_spawn(executor_, serve(), asio::detached);
}

std::string FakeDc::address() const {
  return "127.0.0.1:" + std::to_string(port());
}

void FakeDc::add_auth_key(const crypto::AuthKey& key, std::int64_t salt) {
  keys_.insert_or_assign(key.id(), KeyState{key, salt});
}

std::vector<std::int64_t> FakeDc::forget_auth_keys() {
  std::vector<std::int64_t> ids;
  for (const auto& [id, state] : keys_) ids.push_back(id);
  keys_.clear();
  return ids;
}

void FakeDc::send_transport_error(std::int32_t code) {
  for (Connection* c : open_) c->send_transport_error(code);
}

std::int64_t FakeDc::salt_of(std::int64_t auth_key_id) const {
  return keys_.at(auth_key_id).salt;
}

void FakeDc::set_handler(std::uint32_t function_id, Handler handler) {
  handlers_[function_id] = std::move(handler);
}

void FakeDc::push_update(const tl::Object& update) {
  const Bytes body = tl::serialize(update);
  for (Connection* c : open_) c->send_update(body);
}

void FakeDc::drop_connections() {
  for (Connection* c : open_) c->shut();
}

void FakeDc::stop() {
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  drop_connections();
}

asio::awaitable<void> FakeDc::serve() {
  int number = 0;
  while (!stopped_ && acceptor_.is_open()) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopped_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    asio::co_spawn(executor_, serve_connection(std::move(socket), ++number), asio::detached);
  }
}

asio::awaitable<void> FakeDc::serve_connection(tcp::socket socket, int number) {
  std::shared_ptr<Connection> connection;
  boost::system::error_code no_peer;
  const tcp::endpoint peer = socket.remote_endpoint(no_peer);
  if (!no_peer) records_.peer_addresses.insert(peer.address().to_string());
  try {
    auto transport = co_await mtproto::transport::Connection::accept(std::move(socket));
    ++records_.connections;
    connection = std::make_shared<Connection>(*this, std::move(transport), number);
  } catch (const std::exception&) {
    co_return;  // not a client of ours
  }
  open_.insert(connection.get());
  co_await connection->run();
  open_.erase(connection.get());
}

void FakeDc::install_default_handlers() {
  set_handler(api::help_getNearestDc::ID, [this](const Request&) {
    api::nearestDc dc;
    dc.country = "ZZ";
    dc.this_dc = options_.dc_id;
    dc.nearest_dc = options_.dc_id;
    return Reply::with(dc);
  });
  set_handler(api::help_getConfig::ID, [this](const Request&) {
    api::config config;
    const auto now = static_cast<std::int32_t>(std::time(nullptr));
    config.date = now;
    config.expires = now + 3600;
    config.this_dc = options_.dc_id;
    auto option = tl::make<api::dcOption>();
    option->id = options_.dc_id;
    option->ip_address = "127.0.0.1";
    option->port = port();
    config.dc_options.push_back(std::move(option));
    config.dc_txt_domain_name = "localhost";
    config.chat_size_max = 200;
    config.megagroup_size_max = 200000;
    config.forwarded_count_max = 100;
    config.online_update_period_ms = 210000;
    config.offline_blur_timeout_ms = 5000;
    config.offline_idle_timeout_ms = 30000;
    config.online_cloud_timeout_ms = 300000;
    config.notify_cloud_delay_ms = 30000;
    config.notify_default_delay_ms = 1500;
    config.push_chat_period_ms = 60000;
    config.push_chat_limit = 2;
    config.edit_time_limit = 172800;
    config.revoke_time_limit = 2147483647;
    config.revoke_pm_time_limit = 2147483647;
    config.rating_e_decay = 2419200;
    config.stickers_recent_limit = 200;
    config.channels_read_media_period = 604800;
    config.call_receive_timeout_ms = 20000;
    config.call_ring_timeout_ms = 90000;
    config.call_connect_timeout_ms = 30000;
    config.call_packet_timeout_ms = 10000;
    config.me_url_prefix = "https://t.me/";
    config.caption_length_max = 1024;
    config.message_length_max = 4096;
    config.webfile_dc_id = 4;
    return Reply::with(config);
  });
}

}  // namespace fake_dc
