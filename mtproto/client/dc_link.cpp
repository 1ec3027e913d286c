#include "mtproto/client/dc_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/base/error.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/handshake/create_auth_key.hpp"
#include "mtproto/sender/error.hpp"
#include "mtproto/transport/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;

namespace {

// A call lost with its connection, or refused on a key the link then left, is sent again at
// most this often (each).
constexpr int kMaxCallRetries = 3;
// Fresh connections in a row that must meet -404 before the key is taken as forgotten.
constexpr int kFreshNotFoundForNewKey = 2;
// A call lost when the link ended a connection on a key made after -404 is sent again at most
// this often besides: enough for a pair on each of two such keys, as forged pairs one after
// another can make.
constexpr int kMaxLinkResends = 2 * kFreshNotFoundForNewKey;

// Transport error -404: the server does not know the key (or says so; see the header).
bool is_key_not_found(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const transport::TransportError& e) {
    return e.kind() == transport::TransportError::Kind::server_error && e.code() == -404;
  } catch (...) {
    return false;
  }
}

// The proxy refused our user name and password: a setting to mend, not an outage.
bool is_proxy_login_refused(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const transport::TransportError& e) {
    return e.kind() == transport::TransportError::Kind::proxy_refused_login;
  } catch (...) {
    return false;
  }
}

// Takes the address from the live connection rather than from the configuration, whose host is
// only a string. Only the field of the matching IP family is filled.
storage::DcEntry entry_for(std::int32_t dc_id, const asio::ip::tcp::endpoint& endpoint,
                           const crypto::AuthKey& key) {
  storage::DcEntry entry;
  entry.id = dc_id;
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    entry.ipv4 = address.to_v4().to_bytes();
  } else {
    entry.ipv6 = address.to_v6().to_bytes();
  }
  entry.port = endpoint.port();
  entry.auth_key = key.bytes();
  return entry;
}

}  // namespace

DcLink::DcLink(asio::any_io_executor executor, std::int32_t dc_id,
               std::shared_ptr<const ClientConfig> config)
    : executor_(executor),
      dc_id_(dc_id),
      config_(std::move(config)),
      state_changed_(executor),
      sleep_(executor) {
  // With an expiry that is never reached, a wait on this timer ends only by cancel(), which makes
  // it work as a condition variable.
  state_changed_.expires_at(asio::steady_timer::time_point::max());
}

DcLink::~DcLink() = default;

void DcLink::log(LogLevel level, const std::string& text) const {
  if (config_->log) config_->log(level, text);
}

void DcLink::set_connected(bool connected) {
  connected_ = connected;
  // Cancelling wakes all current waiters at once and leaves the expiry as it was, so the timer can
  // be waited on again. Waiters must recheck the state themselves.
  state_changed_.cancel();
}

asio::awaitable<transport::Connection> DcLink::open_connection() {
  auto address = config_->dc_addresses.find(dc_id_);
  if (address == config_->dc_addresses.end()) {
    throw ClientError(ClientErrorKind::not_found,
                      "no address is known for data centre " + std::to_string(dc_id_));
  }
  const DcAddress& dc = address->second;
  if (config_->proxy) {
    co_return co_await transport::Connection::connect_via(*config_->proxy, dc.host, dc.port,
                                                          transport::Framing::intermediate,
                                                          config_->connect_timeout);
  }
  co_return co_await transport::Connection::connect(
      dc.host, dc.port, transport::Framing::intermediate, config_->connect_timeout);
}

asio::awaitable<void> DcLink::renew_key(transport::Connection& connection) {
  handshake::AuthKeyResult made =
      co_await handshake::create_auth_key(connection, config_->rsa_keys, dc_id_);
  if (proven_key_ && key_ == proven_key_) proven_salt_ = sender_->session().server_salt();
  unproven_key_ = entry_for(dc_id_, connection.remote_endpoint(), made.auth_key);
  sender_->replace_keys(sender::SessionKeys{
      .auth_key = made.auth_key,
      .server_salt = made.server_salt,
      .time_offset_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(made.time_offset).count()});
  key_ = made.auth_key;
  authorized = false;
  ++key_renewals_;
  log(LogLevel::info, "Created a new authorization key for data centre " + std::to_string(dc_id_) +
                          "; the session keeps the old one until the account is signed in on it");
}

void DcLink::key_signed_in() {
  proven_key_ = key_;
  if (!unproven_key_) return;
  config_->session->add_dc(std::move(*unproven_key_));
  unproven_key_.reset();
  log(LogLevel::info, "The account is signed in on the new authorization key for data centre " +
                          std::to_string(dc_id_) + "; it replaces the old one in the session");
}

bool DcLink::refused_unproven_key(std::int64_t key_id, const std::string& error) {
  if (!proven_key_ || key_id == proven_key_->id()) return false;
  // A 401 on a key the link already left needs nothing more: the request goes again.
  if (key_ && key_id == key_->id()) {
    go_back_to_proven_key("refused the new authorization key (" + error +
                          "): it is not signed in, so the -404s that made it may have been "
                          "forged");
  }
  return true;
}

void DcLink::go_back_to_proven_key(const std::string& why) {
  if (leaving_unproven_key_) return;
  leaving_unproven_key_ = true;
  log(LogLevel::warn, "Data centre " + std::to_string(dc_id_) + " " + why +
                          "; going back to the signed-in key, which the session kept");
  if (sender_->running()) {
    set_connected(false);
    sender_->stop();  // run() returns; the next connection runs on the proven key
  }
}

void DcLink::return_to_proven_key() {
  if (!leaving_unproven_key_) return;
  leaving_unproven_key_ = false;
  const session::EncryptedSession& left = sender_->session();
  std::optional<std::int64_t> time_offset;
  if (left.clock_synchronised()) time_offset = left.time_offset_ns();
  sender_->replace_keys(sender::SessionKeys{
      .auth_key = *proven_key_, .server_salt = proven_salt_, .time_offset_ns = time_offset});
  key_ = proven_key_;
  unproven_key_.reset();
  fresh_not_found_ = 0;
  // The proven key was signed in here (imported, on a data centre other than the home).
  authorized = true;
}

asio::awaitable<void> DcLink::start() {
  transport::Connection connection = co_await open_connection();
  sender::SessionKeys keys{.auth_key = crypto::AuthKey(std::array<std::uint8_t, 256>{}),
                           .server_salt = 0,
                           .time_offset_ns = std::nullopt};
  if (std::optional<storage::AuthKeyBytes> stored = config_->session->auth_key(dc_id_)) {
    keys.auth_key = crypto::AuthKey(*stored);
  } else {
    handshake::AuthKeyResult made =
        co_await handshake::create_auth_key(connection, config_->rsa_keys, dc_id_);
    keys.auth_key = made.auth_key;
    keys.server_salt = made.server_salt;
    keys.time_offset_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(made.time_offset).count();
    config_->session->add_dc(entry_for(dc_id_, connection.remote_endpoint(), made.auth_key));
  }
  sender::SenderOptions options;
  options.api_id = config_->api_id;
  options.identity = config_->identity;
  options.max_updates = config_->update_queue_limit;
  key_ = keys.auth_key;
  sender_ = std::make_unique<sender::Sender>(executor_, keys, options);
  set_connected(true);
  asio::co_spawn(executor_, run(shared_from_this(), std::move(connection)), asio::detached);
}

void DcLink::close() {
  if (closed_) return;
  // Set before anything is stopped or woken, so that run() and waiting calls see the closing when
  // they resume.
  closed_ = true;
  if (sender_) {
    sender_->stop();
    sender_->updates().fail(std::make_exception_ptr(
        sender::SenderError(sender::SenderError::Kind::not_connected, "the client was closed")));
  }
  sleep_.cancel();
  set_connected(false);
}

asio::awaitable<void> DcLink::run(std::shared_ptr<DcLink> self, transport::Connection connection) {
  (void)self;  // keeps the link alive while it runs
  std::optional<transport::Connection> next(std::move(connection));
  for (;;) {
    return_to_proven_key();
    std::exception_ptr lost;
    ++connections_;
    try {
      co_await sender_->run(std::move(*next));
    } catch (...) {
      lost = std::current_exception();
    }
    next.reset();
    set_connected(false);
    if (closed_) co_return;
    // Without an error the connection was ended to leave an unproven key.
    const bool not_found = lost && is_key_not_found(lost);
    const sender::ConnectionTraffic& traffic = sender_->traffic();
    const bool fresh = traffic.packets_sent > 0 && traffic.packets_received == 0;
    // Marked before the calls lost with it go on: their wake-ups were posted, this runs now.
    if ((!lost || (not_found && fresh)) && proven_key_ && key_ != proven_key_) {
      left_unproven_connection_ = connections_;
    }
    // -404 counts only as the answer to the first packet of a fresh connection.
    fresh_not_found_ = not_found && fresh ? fresh_not_found_ + 1 : 0;
    bool new_key = fresh_not_found_ >= kFreshNotFoundForNewKey;
    if (new_key) fresh_not_found_ = 0;
    if (new_key && proven_key_ && key_ != proven_key_) {
      // The key made after the last pair meets a pair too: no third key, back to the proven.
      new_key = false;
      go_back_to_proven_key(
          "answered -404 on two fresh connections to the new authorization "
          "key too");
    }
    std::chrono::milliseconds key_delay{0};
    if (new_key && key_renewals_ > 0) {
      const RetryDecision decision = config_->reconnection_policy->should_retry(key_renewals_);
      if (std::holds_alternative<GiveUp>(decision)) {
        log(LogLevel::error, "Gave up on data centre " + std::to_string(dc_id_) + " after " +
                                 std::to_string(key_renewals_) +
                                 " new authorization keys: " + describe(lost));
        failure_ = lost;
        sender_->updates().fail(lost);
        co_return;
      }
      key_delay = std::get<RetryAfter>(decision).delay;
    }
    if (new_key) {
      log(LogLevel::warn,
          "Data centre " + std::to_string(dc_id_) +
              " no longer knows our authorization key; creating a new one" +
              (key_delay.count() > 0 ? " in " + std::to_string(key_delay.count()) + " ms"
                                     : std::string()));
      if (key_delay.count() > 0) {
        sleep_.expires_after(key_delay);
        co_await sleep_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) co_return;
      }
    } else if (not_found) {
      log(LogLevel::warn, "Connection to data centre " + std::to_string(dc_id_) +
                              " lost: " + describe(lost) + (fresh ? " at its first request" : "") +
                              "; reconnecting with the same key");
    } else if (lost) {
      log(LogLevel::info, "Connection to data centre " + std::to_string(dc_id_) +
                              " lost: " + describe(lost) + "; reconnecting");
    }

    std::uint32_t attempts = 0;
    while (!next) {
      std::exception_ptr error;
      try {
        next.emplace(co_await open_connection());
        if (new_key) {
          co_await renew_key(*next);
          new_key = false;
        }
      } catch (...) {
        error = std::current_exception();
        next.reset();
      }
      if (closed_) co_return;
      if (next) break;
      ++attempts;
      log(is_proxy_login_refused(error) ? LogLevel::error : LogLevel::warn,
          "Reconnection attempt " + std::to_string(attempts) + " to data centre " +
              std::to_string(dc_id_) + " failed: " + describe(error));
      sleep_.expires_after(std::chrono::seconds(1));
      co_await sleep_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      const RetryDecision decision = config_->reconnection_policy->should_retry(attempts);
      if (std::holds_alternative<GiveUp>(decision)) {
        log(LogLevel::error, "Gave up reconnecting to data centre " + std::to_string(dc_id_) +
                                 " after " + std::to_string(attempts) +
                                 " failed attempts: " + describe(error));
        failure_ = error;
        sender_->updates().fail(error);
        set_connected(false);
        co_return;
      }
      sleep_.expires_after(std::get<RetryAfter>(decision).delay);
      co_await sleep_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
    }
    log(LogLevel::info, "Reconnected to data centre " + std::to_string(dc_id_));
    set_connected(true);
    if (on_reconnected) on_reconnected();
  }
}

asio::awaitable<void> DcLink::wait_until_connected() {
  // Fixed once before the loop, so wake-ups that leave the link disconnected do not extend the
  // wait.
  const auto deadline = asio::steady_timer::clock_type::now() + config_->request_timeout;
  while (!connected_) {
    // Checked before closed_, so a link that gave up and was then closed still reports the
    // original error.
    if (failure_) std::rethrow_exception(failure_);
    if (closed_) {
      throw sender::SenderError(sender::SenderError::Kind::not_connected, "the client was closed");
    }
    if (asio::steady_timer::clock_type::now() >= deadline) {
      throw sender::SenderError(
          sender::SenderError::Kind::timeout,
          "data centre " + std::to_string(dc_id_) + " did not come back in time");
    }
    // state_changed_ never expires on its own: a second timer bounds the wait.
    asio::steady_timer limit(executor_, deadline);
    auto self = shared_from_this();
    // Expiry wakes the other waiters too; they recheck and wait again. The captured pointer keeps
    // state_changed_ valid until the handler has run.
    limit.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->state_changed_.cancel();
    });
    co_await state_changed_.async_wait(asio::as_tuple(asio::use_awaitable));
    limit.cancel();
  }
}

asio::awaitable<ReceivedBytes> DcLink::invoke_raw(const crypto::Bytes& request) {
  int lost_retries = 0;
  int refused_retries = 0;
  int link_resends = 0;
  for (;;) {
    co_await wait_until_connected();
    const std::int64_t key_id = key_->id();
    const std::uint64_t connection = connections_;
    try {
      // The sender's own copy, in a kept buffer that it gives back once answered.
      crypto::Bytes copy = buffer_pool::take(request.size());
      if (!request.empty()) std::memcpy(copy.data(), request.data(), request.size());
      co_return co_await sender_->invoke_raw(std::move(copy));
    } catch (const sender::RpcError& e) {
      // A 401 on a key that was never signed in says nothing about the account: the request
      // goes again on the proven key, and a 401 never reaches a caller that would end its
      // work on it.
      if (e.code != 401 || !refused_unproven_key(key_id, e.message)) throw;
      if (refused_retries++ >= kMaxCallRetries) {
        throw sender::SenderError(sender::SenderError::Kind::connection_lost,
                                  "data centre " + std::to_string(dc_id_) +
                                      " refused the request on authorization keys that are not "
                                      "signed in: " +
                                      e.message);
      }
    } catch (const sender::SenderError& e) {
      const bool lost = e.kind() == sender::SenderError::Kind::connection_lost ||
                        e.kind() == sender::SenderError::Kind::not_connected;
      if (!lost || closed_) throw;
      // The link's own attempt on a key made after -404 ended: not the call's loss.
      const bool left_by_link =
          left_unproven_connection_ != 0 && connection == left_unproven_connection_;
      if (left_by_link ? link_resends++ >= kMaxLinkResends : lost_retries++ >= kMaxCallRetries) {
        throw;
      }
    }
  }
}

}  // namespace mtproto::client
