// RPC over one encrypted session: `co_await sender.invoke(request)` sends a request and
// returns its typed result, or throws RpcError (the server's rpc_error) or SenderError.
//
// Many calls may be in flight on one connection; requests waiting to go out are sent
// together in containers, with the acknowledgements the session owes. The first API request
// on each connection is wrapped in invokeWithLayer(initConnection(...)). Requests the server
// did not execute (bad salt, bad time) are sent again transparently, up to a bound.
//
// run(connection) drives one connection: it reads, writes, and pings (ping_delay_disconnect)
// until the connection ends. Then every call waiting for an answer fails with
// SenderError(connection_lost) and run() throws what ended it. Reconnecting is the caller's
// decision: the `on_disconnect` hook learns of the failure, and run() may be called again with a
// new connection on the same session (auth key, salt and clock stay).
//
// A call whose awaiting coroutine is cancelled is forgotten: removed from the queue or the
// table of calls in flight, its late answer dropped. Updates go to a bounded UpdateQueue.
// Single-threaded: everything runs on the executor given to the constructor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>

#include "mtproto/sender/error.hpp"
#include "mtproto/sender/update_queue.hpp"
#include "mtproto/session/encrypted_session.hpp"
#include "mtproto/session/identity.hpp"
#include "mtproto/tl/codec.hpp"
#include "mtproto/tl/object.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::sender {

// The TL layer this library speaks.
inline constexpr std::int32_t kLayer = 223;

struct SenderOptions {
  std::int32_t api_id = 0;
  session::ConnectionIdentity identity = session::default_identity();
  std::int32_t layer = kLayer;
  // Keep-alive: a ping_delay_disconnect this often; no pong within the same time ends the
  // connection. The server closes the connection disconnect_delay seconds after the last ping.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(60)};
  std::int32_t disconnect_delay = 75;
  // Acknowledgements ride along with requests; alone they wait at most this long, or until
  // 16 of them are owed.
  std::chrono::milliseconds ack_delay{std::chrono::seconds(5)};
  std::size_t max_updates = 100;
  // How often one request may be sent again at the server's demand before it fails.
  int max_resends = 5;
  // What one packet may carry.
  std::size_t max_messages_per_packet = 64;
  std::size_t max_packet_body = 256 * 1024;
  // Called when run() ends because the connection failed (not after stop()).
  std::function<void(std::exception_ptr)> on_disconnect;
  // Test hook: the clock of message ids.
  mtproto::Clock clock = mtproto::system_clock_ns;
};

// What the sender starts from: the authorization key and what the handshake learnt.
struct SessionKeys {
  crypto::AuthKey auth_key;
  std::int64_t server_salt = 0;
  std::int64_t time_offset_ns = 0;  // server time minus local time
};

// Whether `constructor_id` is a function of the MTProto service schema (ping, get_future_salts,
// ...), which is sent as it is rather than wrapped for the API.
bool is_service_function(std::uint32_t constructor_id);

class Sender {
 public:
  Sender(boost::asio::any_io_executor executor, SessionKeys keys, SenderOptions options);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Drives `connection` until it ends; see the header comment. Returns normally after stop().
  boost::asio::awaitable<void> run(transport::Connection connection);
  // Ends run() and fails the calls in flight.
  void stop();
  bool running() const noexcept { return connection_ != nullptr; }

  // Sends a request and returns its typed result.
  template <class F>
  boost::asio::awaitable<typename F::Result> invoke(const F& request) {
    const tl::Bytes answer = co_await invoke_raw(tl::serialize(request));
    try {
      co_return tl::read_result<F>(answer);
    } catch (const tl::Error& e) {
      throw SenderError(
          SenderError::Kind::malformed_answer,
          "unreadable answer to " + std::string(tl::constructor_name(F::ID)) + ": " + e.what());
    }
  }
  // Sends an already serialized boxed request; returns the boxed answer.
  boost::asio::awaitable<tl::Bytes> invoke_raw(tl::Bytes request);

  UpdateQueue& updates() noexcept { return updates_; }
  session::EncryptedSession& session() noexcept { return session_; }
  // Calls waiting to be sent or for their answer.
  std::size_t calls_waiting() const noexcept { return queue_.size() + in_flight_.size(); }
  // Answers that matched no call in flight (late, duplicated or for cancelled calls).
  std::uint64_t dropped_answers() const noexcept { return dropped_answers_; }

 private:
  struct Call;
  using CallPtr = std::shared_ptr<Call>;

  boost::asio::awaitable<void> read_loop(transport::Connection& connection);
  boost::asio::awaitable<void> write_loop(transport::Connection& connection);
  boost::asio::awaitable<void> ping_loop();
  void handle(session::Event& event);
  void complete(const CallPtr& call, tl::Bytes result);
  void fail(const CallPtr& call, std::exception_ptr error);
  void fail_all(std::exception_ptr error);
  void forget(const CallPtr& call);
  void wake_writer();
  tl::Bytes wrap_for_connection(const tl::Bytes& request) const;

  boost::asio::any_io_executor executor_;
  SenderOptions options_;
  session::EncryptedSession session_;
  UpdateQueue updates_;
  boost::asio::steady_timer wake_;
  transport::Connection* connection_ = nullptr;
  bool stopping_ = false;
  bool init_sent_ = false;     // invokeWithLayer(initConnection) went out on this connection
  std::deque<CallPtr> queue_;  // not sent yet
  std::unordered_map<std::int64_t, CallPtr> in_flight_;  // by msg_id
  std::uint64_t dropped_answers_ = 0;
};

}  // namespace mtproto::sender
