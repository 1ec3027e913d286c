// What every copy of a Client shares: the data-centre links, the entity cache, the update
// state and the queue of updates for the program. Internal to the client layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "mtproto/client/client.hpp"
#include "mtproto/client/convert.hpp"
#include "mtproto/client/dc_link.hpp"
#include "mtproto/client/entities.hpp"
#include "mtproto/client/update_gate.hpp"
#include "mtproto/sender/update_queue.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {

// Throws ClientError(unexpected_answer): "unexpected answer to <what>: <the answer's TL name>".
[[noreturn]] void unexpected(const tl::Object* answer, const char* what);

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(boost::asio::any_io_executor executor, ClientConfig config);

  boost::asio::awaitable<void> start();
  void close();

  // Through the home data centre: migrations followed, one flood wait slept.
  boost::asio::awaitable<ReceivedBytes> invoke_raw(crypto::Bytes request);
  template <class F>
  boost::asio::awaitable<typename F::Result> invoke(const F& request) {
    const ReceivedBytes answer = co_await invoke_raw(tl::serialize(request));
    co_return tl::read_result<F>(answer.view());
  }
  // On a given data centre (files), with an exported authorization when signed in; one
  // flood wait slept.
  boost::asio::awaitable<ReceivedBytes> invoke_raw_on(std::int32_t dc_id, crypto::Bytes request);

  // After a sign-in: the user record, the update state.
  boost::asio::awaitable<Chat> signed_in(const tl::api::User* user);
  boost::asio::awaitable<void> load_update_state();

  // Takes the users and chats of an answer.
  void remember(const std::vector<tl::Ptr<tl::api::User>>& users,
                const std::vector<tl::Ptr<tl::api::Chat>>& chats);
  // The Updates answer of a request of ours (send, edit): counters and entities taken, our
  // own messages not handed to the program; a gap it reveals is left to the pump.
  // The short forms of a new message are turned into their full form in place.
  boost::asio::awaitable<void> absorb_result(tl::Ptr<tl::api::Updates>& updates);

  boost::asio::awaitable<Update> next_update();
  std::shared_ptr<storage::Session> session();

  boost::asio::any_io_executor executor() const { return executor_; }
  const ClientConfig& config() const { return *config_; }
  EntityCache& entities() { return entities_; }
  std::int64_t self_id() const { return self_id_.value_or(0); }
  void set_self(const Chat& me);
  // A channel's pts from its dialog: the starting point for its gaps.
  void note_channel_pts(std::int64_t channel_id, std::int32_t pts);
  void log(LogLevel level, const std::string& text) const;

 private:
  // Runs `attempt` (one sending of `request`) again after sleeping once on a FLOOD_WAIT of at
  // most the configured threshold.
  boost::asio::awaitable<ReceivedBytes> with_flood_retry(
      const crypto::Bytes& request, std::function<boost::asio::awaitable<ReceivedBytes>()> attempt);
  boost::asio::awaitable<std::shared_ptr<DcLink>> link_for(std::int32_t dc_id);
  boost::asio::awaitable<void> migrate_home(std::int32_t dc_id);
  void start_pump(const std::shared_ptr<DcLink>& link);
  boost::asio::awaitable<void> pump(std::shared_ptr<ClientImpl> self, std::shared_ptr<DcLink> link);

  // Update processing (updates.cpp).
  boost::asio::awaitable<void> on_raw_update(const crypto::Bytes& raw);
  // False when the Updates revealed a gap (kept for later, or a difference is due).
  boost::asio::awaitable<bool> process(const tl::api::Updates& updates, bool emit);
  Verdict process_update(const tl::api::Update& update, bool emit, bool checked);
  // Whether a new message names a chat or sender the client cannot use yet (never seen, or
  // only a "min" record): the difference brings it with its users and chats.
  bool lacks_entities(const tl::api::Message* message) const;
  bool can_address(PeerRef peer) const;
  void emit_message(const tl::api::Message* message);
  void emit(Update update);
  // While the queue is full: what the connection brings is not taken (channels noted).
  void skip_while_full(const crypto::Bytes& raw);
  std::size_t resume_level() const { return config_->update_queue_limit / 2; }
  boost::asio::awaitable<void> replay_pending();
  boost::asio::awaitable<void> get_difference();
  boost::asio::awaitable<void> get_channel_difference(std::int64_t channel_id);
  void fail_updates(std::exception_ptr error);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ClientConfig> config_;
  std::map<std::int32_t, std::shared_ptr<DcLink>> links_;
  std::int32_t home_dc_ = 2;
  std::shared_ptr<DcLink> home_;
  bool closed_ = false;
  std::optional<std::int64_t> self_id_;

  EntityCache entities_;
  UpdateGate gate_;
  // Updates that revealed a gap, waiting for the missing ones until gap_deadline_.
  std::vector<crypto::Bytes> pending_;
  std::optional<boost::asio::steady_timer::time_point> gap_deadline_;
  bool difference_due_ = false;
  std::vector<std::int64_t> channel_differences_due_;

  // The last update from the connection: long quiet fetches the difference.
  boost::asio::steady_timer::time_point last_update_at_;

  // New messages for the program. At the limit the pump pauses: the server keeps what comes
  // meanwhile (`behind_`), and the difference (and the noted channels' differences) brings it
  // once the program has taken enough.
  sender::UpdateQueue<Update> queue_;
  bool paused_ = false;
  bool behind_ = false;
  std::set<std::int64_t> skipped_channels_;
  boost::asio::steady_timer pump_wake_;  // cancelled when the paused pump may go on
};

}  // namespace mtproto::client
