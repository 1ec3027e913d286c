// Updates: what the home link pushes, the Updates answers of our own requests and the
// differences are fed to the update box (update_box.hpp), each in its full form
// (update_adaptor.hpp); the box checks them against the account's counters and says which new
// messages to hand to the program and which difference to fetch. This file does the I/O
// around it, pulled by next_update: it hands over the messages ready, fetches the differences
// the box asks for, and otherwise reads the link's pushes until the box's next deadline. Pushes
// that come while nobody reads wait in the link's bounded queue; those it must drop are
// reported to the box, which pauses and fetches what they named as a difference. Only
// next_update fetches differences; pushes are applied by it, or just before an answer of ours
// that came after them, and never while a difference is on its way, so the same message is
// never handed over twice.
//
// A difference that cannot be had (the link is down, the server fails) is asked again after a
// pause that doubles up to a minute, or at once after a reconnection; only a link that gave up
// or a revoked authorization ends the updates.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "mtproto/base/cancellation.hpp"
#include "mtproto/base/error.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/sender/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;
using clock_type = asio::steady_timer::clock_type;

namespace {

constexpr std::int32_t kChannelDifferenceLimit = 100;
// Own sent messages remembered, so that a difference does not hand them back.
constexpr std::size_t kOwnMessagesKept = 512;
constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kLongestRetryDelay{60};

// Whether the server's answer says the account can make no request any more.
bool authorization_gone(const sender::RpcError& e) {
  return e.code == 401 || e.message == "AUTH_KEY_DUPLICATED";
}

sender::SenderError closed_error() {
  return sender::SenderError(sender::SenderError::Kind::not_connected, "the client was closed");
}

}  // namespace

void ClientImpl::note_channel_pts(std::int64_t channel_id, std::int32_t pts) {
  box_.note_channel(channel_id, pts);
}

void ClientImpl::watch_updates(const std::shared_ptr<DcLink>& link) {
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  link->on_reconnected = [weak] {
    // What the server pushed while the link was down is not pushed again.
    if (auto self = weak.lock()) {
      self->box_.reconnected();
      self->retry_at_ = {};
      self->wake_updates();
    }
  };
  link->updates().set_drop_handler([weak](crypto::Bytes raw) {
    if (auto self = weak.lock()) self->on_dropped_update(raw);
  });
  wake_updates();  // a waiting next_update goes on with this link
}

void ClientImpl::wake_updates() {
  for (auto& [id, link] : links_) link->updates().wake();
}

asio::awaitable<Update> ClientImpl::next_update() {
  if (pulling_) throw std::logic_error("next_update: another call is already waiting");
  pulling_ = true;
  struct Pulling {
    bool& flag;
    ~Pulling() { flag = false; }
  } pulling{pulling_};
  for (;;) {
    co_await throw_if_cancelled();
    if (!ready_.empty()) {
      Update next = std::move(ready_.front());
      ready_.pop_front();
      co_return next;
    }
    if (updates_failure_) std::rethrow_exception(updates_failure_);
    if (closed_ || !home_) throw closed_error();
    const std::shared_ptr<DcLink> link = home_;
    sender::UpdateQueue<crypto::Bytes>& pushes = link->updates();
    box_.queue_level(pushes.size());
    box_.check_deadlines(clock_type::now());

    const std::optional<UpdateBox::Request> request = box_.next_request();
    if (request && clock_type::now() >= retry_at_) {
      bool fetched = false;
      fetching_ = true;
      struct Fetching {
        bool& flag;
        ~Fetching() { flag = false; }
      } fetching{fetching_};
      try {
        fetched = co_await fetch_difference(*request);
      } catch (const sender::RpcError& e) {
        if (!authorization_gone(e)) throw;
        updates_failure_ = std::current_exception();
        throw;
      }
      if (fetched) {
        retry_delay_ = kFirstRetryDelay;
        if (const std::optional<std::size_t> skipped = box_.take_catch_up_end(); skipped) {
          log(LogLevel::info, "Caught up with what arrived while away; " +
                                  std::to_string(*skipped) + " new messages older than " +
                                  std::to_string(config_->catch_up->count()) +
                                  " minutes were skipped");
        }
      } else {
        retry_at_ = clock_type::now() + retry_delay_;
        retry_delay_ = std::min(retry_delay_ * 2, kLongestRetryDelay);
      }
      continue;
    }

    clock_type::time_point wake_at = box_.deadline();
    if (request) wake_at = std::min(wake_at, retry_at_);
    std::optional<crypto::Bytes> raw;
    try {
      raw = co_await pushes.next_until(wake_at);
    } catch (...) {
      if (closed_) throw closed_error();
      if (link != home_) continue;  // moved to another data centre: its link is read now
      // The link gave up (its last connection error); a cancellation is only this call's.
      if (link->failed()) updates_failure_ = std::current_exception();
      throw;
    }
    if (raw) on_raw_update(*raw);
  }
}

void ClientImpl::on_raw_update(const crypto::Bytes& raw) {
  FullUpdates updates;
  try {
    updates = full_updates(tl::decode_as<api::Updates>(raw));
  } catch (const std::exception& e) {
    log(LogLevel::warn, std::string("Skipping an update that could not be read: ") + e.what());
    return;
  }
  auto lacks = [this](const api::Message& message) { return lacks_entities(message); };
  deliver(box_.process(std::move(updates), UpdateBox::Origin::server, lacks, clock_type::now()));
}

void ClientImpl::on_dropped_update(const crypto::Bytes& raw) {
  // The queue is full: the box pauses, and what this push named is fetched once half of the
  // waiting pushes have been read.
  box_.queue_level(config_->update_queue_limit);
  on_raw_update(raw);
}

FullUpdates ClientImpl::full_updates(tl::Ptr<api::Updates> updates, const SentRequest* sent) {
  FullUpdates full = full_form(std::move(updates), sent);
  remember(full.users, full.chats);
  return full;
}

void ClientImpl::read_waiting_pushes() {
  // While a difference is fetched the pushes wait for it, as the updates page asks: applied
  // now, one the difference brings too would be handed over twice.
  if (!home_ || fetching_) return;
  sender::UpdateQueue<crypto::Bytes>& pushes = home_->updates();
  for (;;) {
    box_.queue_level(ready_.size() + pushes.size());
    std::optional<crypto::Bytes> raw = pushes.take();
    if (!raw) return;
    on_raw_update(*raw);
  }
}

void ClientImpl::absorb_result(FullUpdates updates) {
  if (!box_.ready()) return;
  const std::size_t ready_before = ready_.size();
  // The pushes that came before the answer come before it: without them it would seem to lie
  // beyond a gap.
  read_waiting_pushes();
  // Our own answer may close a gap of updates held aside, or reveal one: next_update fetches
  // what is missing, as it alone fetches differences.
  deliver(box_.process(std::move(updates), UpdateBox::Origin::own_request, {}, clock_type::now()));
  if (ready_.size() != ready_before || box_.next_request()) wake_updates();
}

void ClientImpl::note_own_message(std::int64_t chat_id, std::int32_t message_id) {
  if (!own_messages_.insert({chat_id, message_id}).second) return;
  own_messages_order_.push_back({chat_id, message_id});
  if (own_messages_order_.size() > kOwnMessagesKept) {
    own_messages_.erase(own_messages_order_.front());
    own_messages_order_.pop_front();
  }
}

asio::awaitable<bool> ClientImpl::fetch_difference(const UpdateBox::Request& request) {
  const auto* channel = std::get_if<UpdateBox::ChannelDifference>(&request);
  auto lacks = [this](const api::Message& message) { return lacks_entities(message); };
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  try {
    if (const auto* account = std::get_if<UpdateBox::AccountDifference>(&request)) {
      api::updates_getDifference get;
      get.pts = account->pts;
      get.qts = account->qts;
      get.date = account->date;
      auto answer = co_await invoke(get);
      if (const auto* full = tl::as<api::updates_difference>(answer)) {
        remember(full->users, full->chats);
      } else if (const auto* slice = tl::as<api::updates_differenceSlice>(answer)) {
        remember(slice->users, slice->chats);
      }
      deliver(box_.apply_difference(std::move(answer), lacks, clock_type::now()));
      co_return true;
    }
    const auto chat = entities_.find({ChatKind::channel, channel->channel_id});
    if (!chat || !chat->has_access_hash) {
      box_.drop_channel(channel->channel_id);  // a channel we cannot address
      co_return true;
    }
    api::updates_getChannelDifference get;
    get.channel = entities_.input_channel(channel->channel_id);
    get.filter = tl::make<api::channelMessagesFilterEmpty>();
    get.pts = channel->pts;
    get.limit = kChannelDifferenceLimit;
    auto answer = co_await invoke(get);
    if (const auto* diff = tl::as<api::updates_channelDifference>(answer)) {
      remember(diff->users, diff->chats);
    } else if (const auto* too_long = tl::as<api::updates_channelDifferenceTooLong>(answer)) {
      remember(too_long->users, too_long->chats);
    }
    deliver(box_.apply_channel_difference(channel->channel_id, std::move(answer), lacks,
                                          clock_type::now()));
    co_return true;
  } catch (const sender::RpcError& e) {
    if (authorization_gone(e)) throw;
    failure = std::current_exception();
    if (channel != nullptr && e.code >= 400 && e.code < 500 && e.code != 420) {
      // The channel is gone for us (private, left, invalid): nothing more to fetch there.
      log(LogLevel::warn, "Dropping the updates of channel " + std::to_string(channel->channel_id) +
                              ": " + e.message);
      box_.drop_channel(channel->channel_id);
      failure = nullptr;
    }
  } catch (...) {
    // Closed, or the caller's call cancelled: not a failure to try again.
    if (closed_ || cancellation.cancelled() != asio::cancellation_type::none) throw;
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  log(LogLevel::warn,
      std::string("Fetching the missed updates failed, trying again: ") + describe(failure));
  co_return false;
}

void ClientImpl::deliver(std::vector<UpdateBox::NewMessage> messages) {
  for (UpdateBox::NewMessage& item : messages) {
    std::optional<Message> built = message_from(item.message.get(), entities_, self_id());
    if (!built) continue;  // service and empty messages
    if (own_messages_.count({built->chat.id, built->id}) != 0) continue;
    Update update{std::move(*built), std::nullopt};
    if (item.mark) {
      box_.delivered(*item.mark);
      update.ticket = UpdateTicket(*item.mark);
    }
    ready_.push_back(std::move(update));
  }
}

bool ClientImpl::can_address(PeerRef peer) const {
  if (peer.kind == ChatKind::user && self_id_ && peer.id == *self_id_) return true;
  return entities_.addressable(peer);
}

bool ClientImpl::lacks_entities(const api::Message& message) const {
  const auto* m = tl::as<api::message>(&message);
  if (m == nullptr) return false;  // service messages do not reach the program
  const std::optional<PeerRef> chat = peer_ref(m->peer_id.get());
  if (!chat) return false;
  if (!can_address(*chat)) return true;
  // A sender is only compared, never addressed: known is enough.
  const std::optional<PeerRef> from = peer_ref(m->from_id.get());
  return from && !entities_.find(*from) && !(from->kind == ChatKind::user && from->id == self_id());
}

void ClientImpl::update_finished(const UpdateTicket& ticket) {
  box_.finished(ticket.mark_);
}

}  // namespace mtproto::client
