// What a client is configured with: the session object, the application's credentials, the
// reconnection policy and the defaults the client runs with (flood-wait threshold, update
// queue limit, data-centre addresses and server keys, a proxy, identification, where log
// lines go).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mtproto/crypto/rsa.hpp"
#include "mtproto/sender/identity.hpp"
#include "mtproto/storage/session.hpp"
#include "mtproto/transport/socks5.hpp"

namespace mtproto::client {

// After a failed reconnection attempt: try again after `delay`, or give up.
struct RetryAfter {
  std::chrono::milliseconds delay;
};
struct GiveUp {};
using RetryDecision = std::variant<RetryAfter, GiveUp>;

// Asked after every failed reconnection attempt with the number of failed attempts so far
// (1 after the first). Must not block; may be called from any task of the client.
class ReconnectionPolicy {
 public:
  virtual ~ReconnectionPolicy() = default;
  virtual RetryDecision should_retry(std::uint32_t attempts) const = 0;
};

// Never retries: a dropped connection ends the client's network work at once.
class NoReconnect final : public ReconnectionPolicy {
 public:
  RetryDecision should_retry(std::uint32_t) const override { return GiveUp{}; }
};

enum class LogLevel { error, warn, info };
using LogSink = std::function<void(LogLevel, const std::string&)>;

struct DcAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Telegram's production data centres 1 to 5 (IPv4, port 443).
std::map<std::int32_t, DcAddress> production_dc_addresses();
// Telegram's production server key.
std::vector<crypto::RsaPublicKey> production_rsa_keys();

struct ClientConfig {
  std::shared_ptr<storage::Session> session;
  std::int32_t api_id = 0;
  std::string api_hash;
  std::shared_ptr<const ReconnectionPolicy> reconnection_policy = std::make_shared<NoReconnect>();

  // Data centres by id; the built-in production table when empty entries are not replaced.
  std::map<std::int32_t, DcAddress> dc_addresses = production_dc_addresses();
  std::vector<crypto::RsaPublicKey> rsa_keys = production_rsa_keys();
  sender::ConnectionIdentity identity = sender::default_identity();
  // Set: every connection (home, media and other data centres, key creation) goes through
  // this SOCKS5 proxy, and none goes direct. A failure to reach it or a refusal is a failed
  // connection attempt like any other, retried under the reconnection policy; a refused user
  // name and password is logged at Error.
  std::optional<transport::Socks5Proxy> proxy;

  // Flood waits up to this long are slept once and the request sent again; longer ones, or a
  // second one for the same request, are the caller's.
  std::chrono::seconds flood_sleep_threshold{60};
  // Pushed updates (and new messages ready) waiting for next_update. At the limit nothing is
  // lost: the client leaves what comes to the server, keeps the update state where it stood,
  // and fetches the difference once half of what waits has been taken. The connection keeps
  // this many pushes; one it drops for room is handed to the update state first.
  std::size_t update_queue_limit = 100;
  // Updates that happened while the client was away. Unset: not replayed, the stored update
  // state is not used to resume. Set: once the session proves signed in, the difference since
  // its stored update state is fetched first, and the new messages in it older than this are
  // skipped (one Info line counts them).
  std::optional<std::chrono::minutes> catch_up;

  std::chrono::milliseconds connect_timeout{10'000};
  // Calls waiting for the connection to come back (after a drop) wait at most this long.
  std::chrono::milliseconds request_timeout{60'000};
  // How long a pts gap may wait for the missing updates before the difference is fetched.
  std::chrono::milliseconds gap_timeout{500};
  // Pushes may stop without the connection failing: after this long without any update the
  // difference is fetched.
  std::chrono::milliseconds no_updates_timeout{std::chrono::minutes(15)};

  // File parts a download keeps requested at once; what it holds in memory is bounded by as
  // many parts. On a distant data centre each part otherwise waits a full round trip.
  int download_parts_in_flight = 4;
  // The same for uploads: parts sent and not yet acknowledged.
  int upload_parts_in_flight = 4;

  LogSink log;  // none: nothing is logged
};

}  // namespace mtproto::client
