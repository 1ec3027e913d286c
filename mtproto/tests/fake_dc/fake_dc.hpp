// A fake Telegram data centre for tests and trials: a server on 127.0.0.1 that speaks the
// transport, creates authorization keys (HandshakeResponder) and runs encrypted sessions the
// way the real servers do: salts (also future salts), time checks, new_session_created,
// containers, acks, pings, and the connection wrappers invokeWithLayer/initConnection around
// API requests.
//
// API functions are answered by handlers registered per constructor id (help.getConfig and
// help.getNearestDc have plausible defaults); tests and later layers add their own. Faults can
// be switched on to make the server misbehave the ways a client must survive. Everything it
// saw is recorded for the tests to check.
//
// Single-threaded: run it on the same io_context as the client under test.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/bytes.hpp"
#include "mtproto/crypto/rsa_private.hpp"
#include "mtproto/tests/fake_dc/handshake_responder.hpp"
#include "mtproto/tests/fake_dc/server_clock.hpp"
#include "mtproto/tl/object.hpp"

namespace fake_dc {

using mtproto::crypto::Bytes;
using mtproto::crypto::ByteView;

// A request as a handler sees it: the API function after the connection wrappers.
struct Request {
  std::uint32_t function_id = 0;
  ByteView body;  // boxed
  std::int64_t msg_id = 0;
  int connection = 0;            // number of the connection it came on, from 1
  std::int64_t auth_key_id = 0;  // of the key the request was encrypted with
};

// What a handler answers.
struct Reply {
  enum class Kind { result, error, none };
  Kind kind = Kind::none;
  Bytes result;  // boxed result
  std::int32_t error_code = 0;
  std::string error_message;
  std::chrono::milliseconds delay{0};  // answer this much later

  static Reply with(const mtproto::tl::Object& result);
  static Reply error(std::int32_t code, std::string message);
  static Reply no_answer() { return Reply{}; }
  Reply after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

using Handler = std::function<Reply(const Request&)>;

// Ways to misbehave, each as a client must expect from a real server.
struct Faults {
  // The first request of every connection finds the salt changed: bad_server_salt.
  bool wrong_salt_first = false;
  // The server's clock differs from the local one by this much: client msg_ids out of its
  // window get bad_msg_notification 16 (too low) or 17 (too high).
  std::chrono::seconds clock_skew{0};
  // Every packet to the client is sent twice (same msg_id).
  bool duplicate_replies = false;
  // The answers to the messages of one packet go out in reverse order.
  bool out_of_order_replies = false;
  // Answers go out inside a msg_container (also a single one).
  bool answers_in_containers = false;
  // rpc_result carries its result gzip_packed.
  bool gzip_answers = false;
  // A request with this function id closes the connection instead of being answered.
  std::optional<std::uint32_t> drop_connection_on;
  // new_session_created for the first message of every session (real servers do this).
  bool announce_new_session = true;
  // The next this many connections answer their first encrypted packet with transport error
  // -404 and close, though the key is known: what a forger on the path can write into a fresh
  // connection.
  int not_found_on_first_packet = 0;
};

// What the fake data centre saw.
struct InitConnectionRecord {
  int connection = 0;
  std::int32_t layer = 0;
  std::int32_t api_id = 0;
  std::string device_model, system_version, app_version, system_lang_code, lang_pack, lang_code;
};

struct Records {
  int connections = 0;
  std::set<std::string> peer_addresses;  // where the connections came from
  std::vector<InitConnectionRecord> init_connections;
  std::vector<std::uint32_t> requests;          // API function ids, after unwrapping
  std::vector<std::uint32_t> service_requests;  // ping, ping_delay_disconnect, ...
  std::set<std::int64_t> acked;                 // server msg_ids the client acknowledged
  std::set<std::int64_t> content_sent;          // server msg_ids of content-related messages sent
  int bad_server_salts = 0;
  int bad_time_notices = 0;
  int new_sessions = 0;
  int containers_received = 0;
  int last_disconnect_delay = 0;
};

struct FakeDcOptions {
  int dc_id = 2;
  std::vector<mtproto::crypto::RsaPrivateKey> rsa_keys;  // for creating authorization keys
  HandshakeResponderOptions handshake;
  std::uint16_t port = 0;  // 0: any free port
};

class FakeDc {
 public:
  FakeDc(boost::asio::any_io_executor executor, FakeDcOptions options);
  ~FakeDc();
  FakeDc(const FakeDc&) = delete;
  FakeDc& operator=(const FakeDc&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:port"

  // Accepts connections until stop(); one coroutine per connection.
  boost::asio::awaitable<void> serve();
  void stop();
  // Closes the open connections (the listener stays).
  void drop_connections();
  // Stops or resumes accepting connections on the same port (connections are refused
  // meanwhile).
  void set_listening(bool listening);

  // Trusts a key made elsewhere, with the salt the client will start from.
  void add_auth_key(const mtproto::crypto::AuthKey& key, std::int64_t salt);
  // Forgets every authorization key, as a data centre that lost them: packets under them get
  // transport error -404. Returns the ids of the keys forgotten.
  std::vector<std::int64_t> forget_auth_keys();
  // Writes a transport error packet (a 4-byte payload holding the negative `code`, in the
  // connection's framing) into every open connection, after what is already queued for it; the
  // keys stay known and the server keeps its side of the connections open. This is what
  // anyone on the path can forge: the transport's error codes are not authenticated.
  void send_transport_error(std::int32_t code);
  // The salt the server expects for a key now.
  std::int64_t salt_of(std::int64_t auth_key_id) const;

  void set_handler(std::uint32_t function_id, Handler handler);
  Faults& faults() noexcept { return faults_; }
  Records& records() noexcept { return records_; }
  const FakeDcOptions& options() const noexcept { return options_; }

  // Sends an update (a boxed Updates object) to every open connection of the session.
  void push_update(const mtproto::tl::Object& update);

 private:
  class Connection;
  friend class Connection;
  struct KeyState {
    mtproto::crypto::AuthKey key;
    std::int64_t salt;
  };
  struct SessionState {
    std::int32_t content_count = 0;
    bool announced = false;  // new_session_created went out
  };
  boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, int number);
  void install_default_handlers();

  boost::asio::any_io_executor executor_;
  FakeDcOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::map<std::int64_t, KeyState> keys_;
  std::map<std::int64_t, SessionState> sessions_;
  std::map<std::uint32_t, Handler> handlers_;
  std::set<Connection*> open_;
  Faults faults_;
  Records records_;
  ServerClock clock_;
  bool stopped_ = false;
};

}  // namespace fake_dc
