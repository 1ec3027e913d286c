// One data centre as the client uses it: a connection with an authorization key (taken from
// the session, or created and added to it), the sender that runs RPC over it, and the
// reconnection loop. When the connection drops, the link connects again under the
// reconnection policy: after each failed attempt it logs a Warn line with the count and the
// error, waits one second and asks the policy; a stop answer is logged at Error and fails the
// link for good (waiting calls and the update queue get the last error). Calls made while the
// link reconnects wait for it; calls lost with a connection are sent again on the next.
// Transport error -404 says the server no longer knows the authorization key: the next
// connection creates a new key, which replaces the dead one in the session (it is not signed
// in: the account's requests then answer 401).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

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
  // reconnects; throws the link's last error once it gave up.
  boost::asio::awaitable<ReceivedBytes> invoke_raw(crypto::Bytes request);

  template <class F>
  boost::asio::awaitable<typename F::Result> invoke(const F& request) {
    const ReceivedBytes answer = co_await invoke_raw(tl::serialize(request));
    co_return tl::read_result<F>(answer.view());
  }

  std::int32_t dc_id() const noexcept { return dc_id_; }
  sender::UpdateQueue<crypto::Bytes>& updates() { return sender_->updates(); }
  bool failed() const noexcept { return failure_ != nullptr; }
  // Whether the signed-in account is known on this data centre (home, or imported).
  bool authorized = false;
  // Called after the link came back from a dropped connection.
  std::function<void()> on_reconnected;

 private:
  boost::asio::awaitable<transport::Connection> open_connection();
  // A fresh authorization key over `connection`, put in the session and the sender.
  boost::asio::awaitable<void> renew_key(transport::Connection& connection);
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
  int key_renewals_ = 0;
  std::exception_ptr failure_;
};

}  // namespace mtproto::client
