// One data centre as the client uses it: a connection with an authorization key (taken from
// the session, or created and added to it), the sender that runs RPC over it, and the
// reconnection loop. When the connection drops, the link connects again under the
// reconnection policy: after each failed attempt it logs a Warn line with the count and the
// error, waits one second and asks the policy; a stop answer is logged at Error and fails the
// link for good (waiting calls and the update queue get the last error). Calls made while the
// link reconnects wait for it; calls lost with a connection are sent again on the next.
// Transport error -404 says the server no longer knows the authorization key, but it is four
// unauthenticated bytes that anyone on the path can write. So it counts only as the answer to
// the first packet of a fresh connection (one on which nothing from the server decrypted yet):
// a -404 on a live connection, or on one fresh connection, means reconnecting with the same
// key. Only when two fresh connections in a row each meet -404 is the key taken as forgotten
// and a new one created; every new key after the first on a link waits the reconnection
// policy's delay for the number made so far, so forged pairs cannot drive a loop of key
// creations. A new key is not signed in (the account's requests answer 401), and the session
// keeps the old key until key_signed_in() proves the new one: a key that never gets signed in
// is never saved, so a forged answer cannot cost the saved session.
// The key that was proven signed in on this link (by key_signed_in()) is kept as well: a 401 on
// a key made after it, or two more fresh -404s on such a key, take the link back to the proven
// key (the request is sent again there, and its caller never sees that 401). Only a 401 on the
// proven key itself reaches the caller: the authorization is gone.
// A call lost on such a key's connection because the link ended it (a -404 that answered its
// first packet, or leaving the key) is sent again without using up the call's retries: that
// key is the link's own attempt, which ends in going back to the proven key, so a forged pair
// costs the program no request. What the call meets on the proven key counts as before.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mtproto/client/config.hpp"
#include "mtproto/sender/sender.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::client {

class DcLink : public std::enable_shared_from_this<DcLink> {
 public:
  DcLink(boost::asio::any_io_executor executor, std::int32_t dc_id,
         std::shared_ptr<const ClientConfig> config);
  ~DcLink();

  // Connects the first time (creating the key when the session has none) and starts the
  // link's work. Errors of this first connection are thrown.
  boost::asio::awaitable<void> start();
  // Ends the link's work; waiting calls fail.
  void close();

  // Sends a boxed request and returns the boxed answer. Waits (bounded) while the link
  // reconnects; throws the link's last error once it gave up. `request` is the caller's until
  // the answer (each sending copies it): an upload part is half a megabyte.
  boost::asio::awaitable<ReceivedBytes> invoke_raw(const crypto::Bytes& request);

  template <class F>
  boost::asio::awaitable<typename F::Result> invoke(const F& request) {
    const crypto::Bytes body = tl::serialize(request);
    const ReceivedBytes answer = co_await invoke_raw(body);
    co_return tl::read_result<F>(answer.view());
  }

  std::int32_t dc_id() const noexcept { return dc_id_; }
  sender::UpdateQueue<crypto::Bytes>& updates() { return sender_->updates(); }
  bool failed() const noexcept { return failure_ != nullptr; }
  // The account is signed in on this link's key (a sign-in completed on it, or a request that
  // needs a signed-in account succeeded): it is the key to go back to from now on, and a key
  // created after -404 replaces the old one in the session now.
  void key_signed_in();
  // Whether the signed-in account is known on this data centre (home, or imported).
  bool authorized = false;
  // Called after the link came back from a dropped connection.
  std::function<void()> on_reconnected;

 private:
  boost::asio::awaitable<transport::Connection> open_connection();
  // A fresh authorization key over `connection`, put in the sender; the session gets it from
  // key_signed_in().
  boost::asio::awaitable<void> renew_key(transport::Connection& connection);
  // Whether a 401 on the key `key_id` refused a key that is not the proven one while there is
  // a proven key: then the link goes back to it (unless it did already) and true is returned.
  bool refused_unproven_key(std::int64_t key_id, const std::string& error);
  // Leaves the unproven key for the proven one: the running connection ends, and the next
  // connection runs on the proven key.
  void go_back_to_proven_key(const std::string& why);
  // Puts the proven key in the sender when go_back_to_proven_key() asked for it; only between
  // connections.
  void return_to_proven_key();
  boost::asio::awaitable<void> run(std::shared_ptr<DcLink> self, transport::Connection connection);
  boost::asio::awaitable<void> wait_until_connected();
  void log(LogLevel level, const std::string& text) const;
  void set_connected(bool connected);

  boost::asio::any_io_executor executor_;
  std::int32_t dc_id_;
  std::shared_ptr<const ClientConfig> config_;
  std::unique_ptr<sender::Sender> sender_;
  boost::asio::steady_timer state_changed_;  // cancelled whenever connected_ changes
  boost::asio::steady_timer sleep_;          // the pauses between reconnection attempts
  bool connected_ = false;
  bool closed_ = false;
  // Keys created after -404 on this link; the next one waits the policy's delay for this many.
  std::uint32_t key_renewals_ = 0;
  // Fresh connections in a row whose first packet was answered with -404.
  int fresh_not_found_ = 0;
  // The key the sender runs on.
  std::optional<crypto::AuthKey> key_;
  // The key last proven signed in on this link, and its salt when the link left it.
  std::optional<crypto::AuthKey> proven_key_;
  std::int64_t proven_salt_ = 0;
  // go_back_to_proven_key() was asked and the sender still runs on the unproven key.
  bool leaving_unproven_key_ = false;
  // The session entry of a key created after -404, until the account is signed in on it.
  std::optional<storage::DcEntry> unproven_key_;
  // Connections run so far (the running one's number), and the number of the last one that the
  // link ended on a key other than the proven one: at -404 on its first packet, or to leave it
  // (0: none).
  std::uint64_t connections_ = 0;
  std::uint64_t left_unproven_connection_ = 0;
  std::exception_ptr failure_;
};

}  // namespace mtproto::client
