// RPC over one encrypted session: `co_await sender.invoke(request)` sends a request and
// returns its typed result, or throws RpcError (the server's rpc_error) or SenderError.
//
// Many calls may be in flight on one connection; requests waiting to go out are sent
// together in containers, with the acknowledgements the session owes. The first API request
// on each connection is wrapped in invokeWithLayer(initConnection(...)). Requests the server
// did not execute (bad salt, bad time) are sent again transparently, up to a bound. Every call
// ends: with its answer, with an error, or with SenderError(timeout) at its deadline (the
// caller's, or SenderOptions::call_timeout).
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
//
// Lifetime: the sender's state is shared with its running coroutines (run(), calls,
// next_update()), so the Sender object may be destroyed at any time. Destroying it stops
// run() as stop() does and fails the calls and update waits still pending.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "mtproto/sender/error.hpp"
#include "mtproto/sender/update_queue.hpp"
#include "mtproto/session/encrypted_session.hpp"
#include "mtproto/sender/identity.hpp"
#include "mtproto/tl/codec.hpp"
#include "mtproto/tl/object.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::sender {

// The TL layer this library speaks.
inline constexpr std::int32_t kLayer = 223;

struct SenderOptions {
  std::int32_t api_id = 0;
  ConnectionIdentity identity = default_identity();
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
  // How long a call may wait for its answer when the caller gives no deadline.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(60)};
  // Called when run() ends because the connection failed (not after stop()).
  std::function<void(std::exception_ptr)> on_disconnect;
  // Test hook: the clock of message ids.
  mtproto::Clock clock = mtproto::system_clock_ns;
};

// What one connection carried, counted by run() from its start.
struct ConnectionTraffic {
  std::uint64_t packets_sent = 0;
  // Packets that decrypted under the authorization key: the server knew the key.
  std::uint64_t packets_received = 0;
};

// What the sender starts from: the authorization key and what the handshake learnt.
struct SessionKeys {
  crypto::AuthKey auth_key;
  std::int64_t server_salt = 0;
  // Server time minus local time, when known (from a fresh handshake). A key restored from
  // storage has none: the clock then follows the server's first message.
  std::optional<std::int64_t> time_offset_ns;
};

// Whether `constructor_id` is a function of the MTProto service schema that a caller may
// invoke (ping, get_future_salts, destroy_session, ...): sent as it is rather than wrapped
// for the API. Service functions that have no answer of their own or belong to key creation
// (msg_resend_req, req_pq_multi, ...) are refused by invoke().
bool is_service_function(std::uint32_t constructor_id);

class Sender {
 public:
  using Timeout = std::optional<std::chrono::milliseconds>;

  Sender(boost::asio::any_io_executor executor, SessionKeys keys, SenderOptions options);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Drives `connection` until it ends; see the header comment. Returns normally after stop().
  boost::asio::awaitable<void> run(transport::Connection connection);
  // Ends run() and fails the calls in flight.
  void stop();
  // Starts over with another authorization key (the server forgot the old one): a new
  // session on it. Only between connections; calls not sent yet stay queued for it.
  void replace_keys(SessionKeys keys);
  bool running() const noexcept;
  // Of the connection run() drives, or drove last (after run() ended).
  const ConnectionTraffic& traffic() const noexcept;

  // Sends a request and returns its typed result; SenderError(timeout) when no answer came
  // within `timeout` (SenderOptions::call_timeout when not given).
  template <class F>
  boost::asio::awaitable<typename F::Result> invoke(const F& request, Timeout timeout = {}) {
    return read_answer<F>(invoke_raw(tl::serialize(request), timeout));
  }
  // Sends an already serialized boxed request; returns the boxed answer (a large one still in
  // the buffer its packet was received in).
  boost::asio::awaitable<ReceivedBytes> invoke_raw(tl::Bytes request, Timeout timeout = {});

  // The next update (a boxed Updates object); waits for one. Cancellable.
  boost::asio::awaitable<tl::Bytes> next_update();
  // The queue behind next_update(), for its size and counters.
  UpdateQueue<tl::Bytes>& updates() noexcept;
  session::EncryptedSession& session() noexcept;
  // Calls waiting to be sent or for their answer.
  std::size_t calls_waiting() const noexcept;
  // Answers that matched no call in flight (late, duplicated or for cancelled calls).
  std::uint64_t dropped_answers() const noexcept;

 private:
  struct State;

  template <class F>
  static boost::asio::awaitable<typename F::Result> read_answer(
      boost::asio::awaitable<ReceivedBytes> call) {
    const ReceivedBytes answer = co_await std::move(call);
    try {
      co_return tl::read_result<F>(answer.view());
    } catch (const tl::TlError& e) {
      throw SenderError(
          SenderError::Kind::malformed_answer,
          "unreadable answer to " + std::string(tl::constructor_name(F::ID)) + ": " + e.what());
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace mtproto::sender
