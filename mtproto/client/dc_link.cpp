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

// A call lost with its connection is sent again at most this often.
constexpr int kMaxCallRetries = 3;
// Keys one link may create because the server forgot the last; more is a server fault.
constexpr int kMaxKeyRenewals = 5;
// Fresh connections in a row that must meet -404 before the key is taken as forgotten.
constexpr int kFreshNotFoundForNewKey = 2;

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
  state_changed_.expires_at(asio::steady_timer::time_point::max());
}

DcLink::~DcLink() = default;

void DcLink::log(LogLevel level, const std::string& text) const {
  if (config_->log) config_->log(level, text);
}

void DcLink::set_connected(bool connected) {
  connected_ = connected;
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
  unproven_key_ = entry_for(dc_id_, connection.remote_endpoint(), made.auth_key);
  sender_->replace_keys(sender::SessionKeys{
      .auth_key = made.auth_key,
      .server_salt = made.server_salt,
      .time_offset_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(made.time_offset).count()});
  authorized = false;
  ++key_renewals_;
  log(LogLevel::info, "Created a new authorization key for data centre " + std::to_string(dc_id_) +
                          "; the session keeps the old one until the account is signed in on it");
}

void DcLink::key_signed_in() {
  if (!unproven_key_) return;
  config_->session->add_dc(std::move(*unproven_key_));
  unproven_key_.reset();
  log(LogLevel::info, "The account is signed in on the new authorization key for data centre " +
                          std::to_string(dc_id_) + "; it replaces the old one in the session");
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
  sender_ = std::make_unique<sender::Sender>(executor_, keys, options);
  set_connected(true);
  asio::co_spawn(executor_, run(shared_from_this(), std::move(connection)), asio::detached);
}

void DcLink::close() {
  if (closed_) return;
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
    std::exception_ptr lost;
    try {
      co_await sender_->run(std::move(*next));
    } catch (...) {
      lost = std::current_exception();
    }
    next.reset();
    set_connected(false);
    if (closed_) co_return;
    // -404 counts only as the answer to the first packet of a fresh connection.
    const bool not_found = is_key_not_found(lost);
    const sender::ConnectionTraffic& traffic = sender_->traffic();
    const bool fresh = traffic.packets_sent > 0 && traffic.packets_received == 0;
    fresh_not_found_ = not_found && fresh ? fresh_not_found_ + 1 : 0;
    bool new_key = fresh_not_found_ >= kFreshNotFoundForNewKey;
    if (new_key) fresh_not_found_ = 0;
    if (new_key && key_renewals_ >= kMaxKeyRenewals) {
      log(LogLevel::error, "Data centre " + std::to_string(dc_id_) +
                               " keeps forgetting our authorization keys: " + describe(lost));
      failure_ = lost;
      sender_->updates().fail(lost);
      co_return;
    }
    if (new_key) {
      log(LogLevel::warn, "Data centre " + std::to_string(dc_id_) +
                              " no longer knows our authorization key; creating a new one");
    } else if (not_found) {
      log(LogLevel::warn, "Connection to data centre " + std::to_string(dc_id_) +
                              " lost: " + describe(lost) + (fresh ? " at its first request" : "") +
                              "; reconnecting with the same key");
    } else {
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
  const auto deadline = asio::steady_timer::clock_type::now() + config_->request_timeout;
  while (!connected_) {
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
    limit.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->state_changed_.cancel();
    });
    co_await state_changed_.async_wait(asio::as_tuple(asio::use_awaitable));
    limit.cancel();
  }
}

asio::awaitable<ReceivedBytes> DcLink::invoke_raw(const crypto::Bytes& request) {
  for (int retry = 0;; ++retry) {
    co_await wait_until_connected();
    try {
      // The sender's own copy, in a kept buffer that it gives back once answered.
      crypto::Bytes copy = buffer_pool::take(request.size());
      if (!request.empty()) std::memcpy(copy.data(), request.data(), request.size());
      co_return co_await sender_->invoke_raw(std::move(copy));
    } catch (const sender::SenderError& e) {
      const bool lost = e.kind() == sender::SenderError::Kind::connection_lost ||
                        e.kind() == sender::SenderError::Kind::not_connected;
      if (!lost || closed_ || retry >= kMaxCallRetries) throw;
    }
  }
}

}  // namespace mtproto::client
