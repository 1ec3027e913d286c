// Updates: what the connection pushes, the Updates answers of our own requests and the
// differences are fed to the update box (update_box.hpp), which checks them against the
// account's counters and says which new messages to hand to the program and which difference
// to fetch. This file does the I/O around it: the pump reads the home link's pushes, fetches
// the differences the box asks for, and queues the new messages for the program. The short
// forms of a new message become the full update they stand for where they enter (full_form),
// so one path reads every new message. The pump alone applies updates and fetches
// differences, so the same message is never handed over twice.
//
// A difference that cannot be had (the link is down, the server fails) is asked again after a
// pause that doubles up to a minute; only a revoked authorization ends the updates.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "mtproto/base/error.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/sender/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;
using namespace asio::experimental::awaitable_operators;
using clock_type = asio::steady_timer::clock_type;

namespace {

constexpr std::int32_t kChannelDifferenceLimit = 100;
// Own sent messages remembered, so that a difference does not hand them back.
constexpr std::size_t kOwnMessagesKept = 512;
constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kLongestRetryDelay{60};

// The short forms of a new message (updateShortMessage, updateShortChatMessage) as the full
// update they stand for, updateShort{updateNewMessage{message}}, so that one path reads every
// new message. A private chat's message keeps from_id empty: the sender follows from `out`,
// the account's or the other user's. Every other form comes back as it was.
tl::Ptr<api::Updates> full_form(tl::Ptr<api::Updates> updates) {
  auto short_update = [](auto& shortened, tl::Ptr<api::Peer> chat,
                         tl::Ptr<api::Peer> from) -> tl::Ptr<api::Updates> {
    auto message = tl::make<api::message>();
    message->out = shortened.out;
    message->mentioned = shortened.mentioned;
    message->media_unread = shortened.media_unread;
    message->silent = shortened.silent;
    message->id = shortened.id;
    message->from_id = std::move(from);
    message->peer_id = std::move(chat);
    message->fwd_from = std::move(shortened.fwd_from);
    message->via_bot_id = shortened.via_bot_id;
    message->reply_to = std::move(shortened.reply_to);
    message->date = shortened.date;
    message->message = std::move(shortened.message);
    message->entities = std::move(shortened.entities);
    message->ttl_period = shortened.ttl_period;
    auto update = tl::make<api::updateNewMessage>();
    update->message = std::move(message);
    update->pts = shortened.pts;
    update->pts_count = shortened.pts_count;
    auto full = tl::make<api::updateShort>();
    full->update = std::move(update);
    full->date = shortened.date;
    return full;
  };
  if (auto* m = tl::as<api::updateShortMessage>(updates.get())) {
    auto chat = tl::make<api::peerUser>();
    chat->user_id = m->user_id;
    return short_update(*m, std::move(chat), nullptr);
  }
  if (auto* m = tl::as<api::updateShortChatMessage>(updates.get())) {
    auto chat = tl::make<api::peerChat>();
    chat->chat_id = m->chat_id;
    auto from = tl::make<api::peerUser>();
    from->user_id = m->from_id;
    return short_update(*m, std::move(chat), std::move(from));
  }
  return updates;
}

// The Updates of raw bytes from the connection, in their full form.
tl::Ptr<api::Updates> read_updates(const crypto::Bytes& raw) {
  return full_form(tl::decode_as<api::Updates>(raw));
}

// The next update of a link, its failure as a value: a failing branch does not end a race of
// awaitable operators, so the pump's wait would miss it.
struct RawUpdate {
  crypto::Bytes bytes;
  std::exception_ptr error;
};

asio::awaitable<RawUpdate> next_raw_update(std::shared_ptr<DcLink> link) {
  RawUpdate out;
  try {
    crypto::Bytes bytes = co_await link->updates().next();
    out.bytes = std::move(bytes);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Whether the server's answer says the account can make no request any more.
bool authorization_gone(const sender::RpcError& e) {
  return e.code == 401 || e.message == "AUTH_KEY_DUPLICATED";
}

}  // namespace

void ClientImpl::note_channel_pts(std::int64_t channel_id, std::int32_t pts) {
  box_.note_channel(channel_id, pts);
}

void ClientImpl::start_pump(const std::shared_ptr<DcLink>& link) {
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  link->on_reconnected = [weak] {
    // What the server pushed while the link was down is not pushed again.
    if (auto self = weak.lock()) {
      self->box_.reconnected();
      self->wake_pump();
    }
  };
  asio::co_spawn(executor_, pump(shared_from_this(), link), asio::detached);
}

asio::awaitable<void> ClientImpl::pump(std::shared_ptr<ClientImpl> self,
                                       std::shared_ptr<DcLink> link) {
  (void)self;  // keeps the client alive while its updates are read
  std::chrono::seconds retry_delay = kFirstRetryDelay;
  try {
    for (;;) {
      if (closed_ || link != home_) co_return;
      box_.queue_level(queue_.size());
      bool stalled = false;
      for (;;) {
        const std::optional<UpdateBox::Request> request = box_.next_request();
        if (!request) break;
        const bool fetched = co_await fetch_difference(*request);
        if (closed_ || link != home_) co_return;
        if (!fetched) {
          stalled = true;
          break;
        }
        retry_delay = kFirstRetryDelay;
        box_.queue_level(queue_.size());
      }
      if (const std::optional<std::size_t> skipped = box_.take_catch_up_end(); skipped) {
        log(LogLevel::info, "Caught up with what arrived while away; " + std::to_string(*skipped) +
                                " new messages older than " +
                                std::to_string(config_->catch_up->count()) +
                                " minutes were skipped");
      }

      clock_type::time_point wake_at = box_.deadline();
      if (stalled) {
        wake_at = std::min(wake_at, clock_type::now() + retry_delay);
        retry_delay = std::min(retry_delay * 2, kLongestRetryDelay);
      }
      pump_wake_.expires_at(wake_at);
      auto outcome = co_await (next_raw_update(link) ||
                               pump_wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (closed_ || link != home_) co_return;
      if (outcome.index() == 0) {
        RawUpdate next = std::move(std::get<0>(outcome));
        if (next.error) std::rethrow_exception(next.error);
        on_raw_update(next.bytes);
        continue;
      }
      box_.check_deadlines(clock_type::now());
    }
  } catch (...) {
    // The link gave up (its last connection error), or the authorization is gone.
    if (link == home_ && !closed_) fail_updates(std::current_exception());
  }
}

void ClientImpl::on_raw_update(const crypto::Bytes& raw) {
  tl::Ptr<api::Updates> updates;
  try {
    updates = read_updates(raw);
  } catch (const std::exception& e) {
    log(LogLevel::warn, std::string("Skipping an update that could not be read: ") + e.what());
    return;
  }
  remember_entities_of(*updates);
  auto lacks = [this](const api::Message& message) { return lacks_entities(message); };
  deliver(box_.process(std::move(updates), UpdateBox::Origin::server, lacks, clock_type::now()));
  box_.queue_level(queue_.size());
}

void ClientImpl::remember_entities_of(const api::Updates& updates) {
  if (const auto* u = tl::as<api::updates>(&updates)) remember(u->users, u->chats);
  if (const auto* c = tl::as<api::updatesCombined>(&updates)) remember(c->users, c->chats);
}

void ClientImpl::absorb_result(tl::Ptr<api::Updates> updates) {
  if (!updates || !box_.ready()) return;
  updates = full_form(std::move(updates));
  remember_entities_of(*updates);
  // Our own answer may close a gap of updates held aside, or reveal one: the pump fetches
  // what is missing, as it alone fetches differences.
  deliver(box_.process(std::move(updates), UpdateBox::Origin::own_request, {}, clock_type::now()));
  if (box_.next_request()) wake_pump();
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
    if (closed_) throw;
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
    queue_.push(std::move(update));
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

void ClientImpl::fail_updates(std::exception_ptr error) {
  queue_.fail(std::move(error));
}

asio::awaitable<Update> ClientImpl::next_update() {
  Update next = co_await queue_.next();
  if (box_.paused() && queue_.size() <= config_->update_queue_limit / 2) wake_pump();
  co_return next;
}

void ClientImpl::update_finished(const UpdateTicket& ticket) {
  box_.finished(ticket.mark_);
}

}  // namespace mtproto::client
