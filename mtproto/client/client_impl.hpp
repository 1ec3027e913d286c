// What every copy of a Client shares: the data-centre links, the entity cache, the update
// state and the new messages ready for the program. Internal to the client layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mtproto/client/client.hpp"
#include "mtproto/client/convert.hpp"
#include "mtproto/client/dc_link.hpp"
#include "mtproto/client/entities.hpp"
#include "mtproto/client/update_adaptor.hpp"
#include "mtproto/client/update_box.hpp"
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
  // The server's update state (updates.getState; fails with 401 when not signed in). With
  // `resume` and catching up configured, the client goes on from the session's saved state
  // instead, fetching the difference since then first.
  boost::asio::awaitable<void> load_update_state(bool resume);

  // Takes the users and chats of an answer.
  void remember(const std::vector<tl::Ptr<tl::api::User>>& users,
                const std::vector<tl::Ptr<tl::api::Chat>>& chats);
  // Updates in their full form (update_adaptor.hpp), the users and chats they carry remembered.
  FullUpdates full_updates(tl::Ptr<tl::api::Updates> updates, const SentRequest* sent = nullptr);
  // The Updates answer of a request of ours (send, edit), from full_updates: its counters
  // taken, our own messages not handed to the program; a gap it reveals is fetched by
  // next_update.
  void absorb_result(FullUpdates updates);
  // A message this client sent: never handed to the program as a new message (a difference
  // may bring it back).
  void note_own_message(std::int64_t chat_id, std::int32_t message_id);

  // Drives the update state (updates.cpp); one caller at a time. Cancellable.
  boost::asio::awaitable<Update> next_update();
  void update_finished(const UpdateTicket& ticket);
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
  // Update processing (updates.cpp). The home link's pushes reach the update box here.
  void watch_updates(const std::shared_ptr<DcLink>& link);
  void on_raw_update(const crypto::Bytes& raw);
  // Applies the home link's pushes waiting to be read, pausing the box once the program has
  // enough waiting.
  void read_waiting_pushes();
  // A push the link's full queue dropped: the box learns what it named and fetches it later.
  void on_dropped_update(const crypto::Bytes& raw);
  // Performs the difference the update box asks for; false when it could not be had now (the
  // link is down): the box keeps asking.
  boost::asio::awaitable<bool> fetch_difference(const UpdateBox::Request& request);
  void deliver(std::vector<UpdateBox::NewMessage> messages);
  // Ends a wait of next_update for pushes: it has messages or a request to make.
  void wake_updates();
  bool lacks_entities(const tl::api::Message& message) const;
  bool can_address(PeerRef peer) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ClientConfig> config_;
  std::map<std::int32_t, std::shared_ptr<DcLink>> links_;
  std::int32_t home_dc_ = 2;
  std::shared_ptr<DcLink> home_;
  bool closed_ = false;
  std::optional<std::int64_t> self_id_;

  EntityCache entities_;
  UpdateBox box_;
  // New messages for the program, taken by next_update before it reads or fetches more.
  std::deque<Update> ready_;
  bool pulling_ = false;   // a next_update runs
  bool fetching_ = false;  // it fetches a difference
  // What ended the updates for good (a link that gave up, a revoked authorization).
  std::exception_ptr updates_failure_;
  // After a difference could not be had: not asked again before then, with a growing pause.
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::seconds retry_delay_{1};
  // Messages this client sent (chat id, message id), the latest few hundred.
  std::set<std::pair<std::int64_t, std::int32_t>> own_messages_;
  std::deque<std::pair<std::int64_t, std::int32_t>> own_messages_order_;
};

}  // namespace mtproto::client
