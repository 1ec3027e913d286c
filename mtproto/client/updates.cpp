// Updates: every Updates form the server sends is checked against the account's counters
// (pts, qts, seq, and each channel's pts). What follows the local state is applied and handed
// to the program; what was seen already is dropped; a gap keeps the update aside for a short
// while, and when the missing updates do not come the difference is fetched
// (updates.getDifference, updates.getChannelDifference). The counters start from
// updates.getState, so nothing from before the start is replayed. The short forms of a new
// message become the full update they stand for where they enter (full_form), so one path
// reads every new message.
//
// As the updates page asks, a new message naming a chat or sender the client cannot use (never
// seen: the short forms carry ids only; or only a "min" record) is not applied: the difference
// from the state before it brings it with its users and chats. Only new messages are queued
// for the program. At the queue's limit the pump stops applying what the connection brings and
// fetches the difference once the program has taken half; and when nothing has come for a
// long while (15 minutes) it fetches the difference too. The pump alone applies updates and
// fetches differences, so the same message is never handed over twice.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/sender/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;
using namespace asio::experimental::awaitable_operators;

namespace {

// Rounds of one difference fetch before it stops (each round is a request).
constexpr int kMaxDifferenceRounds = 100;
constexpr std::int32_t kChannelDifferenceLimit = 100;

// The pts an update carries: the account's (channel_id 0) or a channel's.
struct PtsInfo {
  std::int64_t channel_id = 0;
  std::int32_t pts = 0;
  std::int32_t pts_count = 0;
};

std::int64_t channel_of(const api::Message* message) {
  const api::Peer* peer = nullptr;
  if (const auto* m = tl::as<api::message>(message)) peer = m->peer_id.get();
  if (const auto* m = tl::as<api::messageService>(message)) peer = m->peer_id.get();
  if (const auto* c = tl::as<api::peerChannel>(peer)) return c->channel_id;
  return 0;
}

std::optional<PtsInfo> pts_of(const api::Update& u) {
#define MTPROTO_COMMON_PTS(T) \
  if (const auto* x = tl::as<api::T>(&u)) return PtsInfo{0, x->pts, x->pts_count};
  MTPROTO_COMMON_PTS(updateNewMessage)
  MTPROTO_COMMON_PTS(updateDeleteMessages)
  MTPROTO_COMMON_PTS(updateReadHistoryInbox)
  MTPROTO_COMMON_PTS(updateReadHistoryOutbox)
  MTPROTO_COMMON_PTS(updateWebPage)
  MTPROTO_COMMON_PTS(updateReadMessagesContents)
  MTPROTO_COMMON_PTS(updateEditMessage)
  MTPROTO_COMMON_PTS(updateFolderPeers)
  MTPROTO_COMMON_PTS(updatePinnedMessages)
#undef MTPROTO_COMMON_PTS
  if (const auto* x = tl::as<api::updateNewChannelMessage>(&u)) {
    return PtsInfo{channel_of(x->message.get()), x->pts, x->pts_count};
  }
  if (const auto* x = tl::as<api::updateEditChannelMessage>(&u)) {
    return PtsInfo{channel_of(x->message.get()), x->pts, x->pts_count};
  }
  if (const auto* x = tl::as<api::updateDeleteChannelMessages>(&u)) {
    return PtsInfo{x->channel_id, x->pts, x->pts_count};
  }
  if (const auto* x = tl::as<api::updateChannelWebPage>(&u)) {
    return PtsInfo{x->channel_id, x->pts, x->pts_count};
  }
  if (const auto* x = tl::as<api::updatePinnedChannelMessages>(&u)) {
    return PtsInfo{x->channel_id, x->pts, x->pts_count};
  }
  return std::nullopt;
}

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

}  // namespace

void ClientImpl::note_channel_pts(std::int64_t channel_id, std::int32_t pts) {
  if (!gate_.knows_channel(channel_id)) gate_.set_channel_pts(channel_id, pts);
}

void ClientImpl::start_pump(const std::shared_ptr<DcLink>& link) {
  asio::co_spawn(executor_, pump(shared_from_this(), link), asio::detached);
}

asio::awaitable<void> ClientImpl::pump(std::shared_ptr<ClientImpl> self,
                                       std::shared_ptr<DcLink> link) {
  (void)self;  // keeps the client alive while its updates are read
  using clock = asio::steady_timer::clock_type;
  try {
    for (;;) {
      if (closed_ || link != home_) co_return;
      if (paused_ && queue_.size() <= resume_level()) {
        // The program has room again: what the server kept meanwhile comes as a difference.
        paused_ = false;
        if (behind_) difference_due_ = true;
        behind_ = false;
        for (std::int64_t channel : skipped_channels_) channel_differences_due_.push_back(channel);
        skipped_channels_.clear();
      }
      if (difference_due_) co_await get_difference();
      while (!channel_differences_due_.empty()) {
        const std::int64_t channel = channel_differences_due_.back();
        channel_differences_due_.pop_back();
        co_await get_channel_difference(channel);
      }
      if (closed_ || link != home_) co_return;

      const clock::time_point quiet_deadline = last_update_at_ + config_->no_updates_timeout;
      pump_wake_.expires_at(gap_deadline_ ? std::min(*gap_deadline_, quiet_deadline)
                                          : quiet_deadline);
      auto outcome = co_await (next_raw_update(link) ||
                               pump_wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (closed_ || link != home_) co_return;
      if (outcome.index() == 0) {
        RawUpdate next = std::move(std::get<0>(outcome));
        if (next.error) std::rethrow_exception(next.error);
        const crypto::Bytes raw = std::move(next.bytes);
        last_update_at_ = clock::now();
        if (!paused_ && queue_.size() >= config_->update_queue_limit) {
          paused_ = true;
          // The difference on resuming covers the updates kept aside for a gap too.
          pending_.clear();
          gap_deadline_.reset();
        }
        if (paused_) {
          skip_while_full(raw);
        } else {
          co_await on_raw_update(raw);
        }
        continue;
      }
      const clock::time_point now = clock::now();
      if (gap_deadline_ && now >= *gap_deadline_) {
        // The missing updates did not come in time.
        gap_deadline_.reset();
        pending_.clear();
        difference_due_ = true;
      }
      if (now >= quiet_deadline) {
        // Nothing for a long while: the pushes may have stopped without the link noticing.
        last_update_at_ = now;
        difference_due_ = true;
      }
    }
  } catch (...) {
    // The link gave up (its last connection error), or a difference could not be fetched.
    if (link == home_ && !closed_) fail_updates(std::current_exception());
  }
}

void ClientImpl::skip_while_full(const crypto::Bytes& raw) {
  behind_ = true;
  tl::Ptr<api::Updates> updates;
  try {
    updates = read_updates(raw);
  } catch (const std::exception&) {
    return;
  }
  const std::vector<tl::Ptr<api::Update>>* list = nullptr;
  if (const auto* u = tl::as<api::updates>(updates)) list = &u->updates;
  if (const auto* c = tl::as<api::updatesCombined>(updates)) list = &c->updates;
  std::vector<const api::Update*> contents;
  if (list != nullptr) {
    for (const auto& update : *list) contents.push_back(update.get());
  } else if (const auto* single = tl::as<api::updateShort>(updates)) {
    contents.push_back(single->update.get());
  }
  // The account's difference does not carry channel messages: note the channels.
  for (const api::Update* update : contents) {
    if (const auto* too_long = tl::as<api::updateChannelTooLong>(update)) {
      skipped_channels_.insert(too_long->channel_id);
    } else if (const std::optional<PtsInfo> pts = pts_of(*update); pts && pts->channel_id != 0) {
      skipped_channels_.insert(pts->channel_id);
    }
  }
}

asio::awaitable<void> ClientImpl::on_raw_update(const crypto::Bytes& raw) {
  tl::Ptr<api::Updates> updates;
  try {
    updates = read_updates(raw);
  } catch (const std::exception& e) {
    log(LogLevel::warn, std::string("Skipping an update that could not be read: ") + e.what());
    co_return;
  }
  if (!gate_.ready()) {
    // Not signed in yet (or no state loaded): nothing to check against.
    co_await process(*updates, true);
    co_return;
  }
  const bool applied = co_await process(*updates, true);
  if (!applied) {
    if (!gap_deadline_) {
      gap_deadline_ = asio::steady_timer::clock_type::now() + config_->gap_timeout;
    }
    pending_.push_back(raw);
    co_return;
  }
  co_await replay_pending();
}

asio::awaitable<void> ClientImpl::replay_pending() {
  // Each applied update may close the gap of one kept aside; go on while that happens.
  bool progress = true;
  while (progress && !pending_.empty()) {
    progress = false;
    std::vector<crypto::Bytes> waiting = std::move(pending_);
    pending_.clear();
    for (crypto::Bytes& raw : waiting) {
      auto updates = read_updates(raw);
      const bool applied = co_await process(*updates, true);
      if (applied) {
        progress = true;
      } else {
        pending_.push_back(std::move(raw));
      }
    }
  }
  if (pending_.empty()) gap_deadline_.reset();
}

asio::awaitable<void> ClientImpl::absorb_result(tl::Ptr<api::Updates>& updates) {
  if (!gate_.ready()) co_return;
  updates = full_form(std::move(updates));
  const bool applied = co_await process(*updates, false);
  // Our own answer reveals missed updates. The pump fetches them: it alone applies updates
  // from the connection, so a difference never races with them (which would hand the same
  // message over twice). While the queue is full the difference waits for room anyway.
  if (!applied && !paused_) difference_due_ = true;
  co_await replay_pending();
  if (difference_due_) pump_wake_.cancel();
}

asio::awaitable<bool> ClientImpl::process(const api::Updates& updates, bool emit_messages) {
  const bool checked = gate_.ready();
  if (tl::as<api::updatesTooLong>(&updates) != nullptr) {
    difference_due_ = true;
    co_return true;
  }
  if (const auto* s = tl::as<api::updateShortSentMessage>(&updates)) {
    const Verdict v = checked ? gate_.check_pts(s->pts, s->pts_count) : Verdict::apply;
    if (v == Verdict::gap) co_return false;
    gate_.set_date(s->date);
    co_return true;
  }
  if (const auto* s = tl::as<api::updateShort>(&updates)) {
    if (process_update(*s->update, emit_messages, checked) == Verdict::gap) co_return false;
    gate_.set_date(s->date);
    co_return true;
  }
  const std::vector<tl::Ptr<api::Update>>* list = nullptr;
  std::int32_t seq_start = 0, seq = 0, date = 0;
  if (const auto* u = tl::as<api::updates>(&updates)) {
    remember(u->users, u->chats);
    list = &u->updates;
    seq_start = seq = u->seq;
    date = u->date;
  } else if (const auto* c = tl::as<api::updatesCombined>(&updates)) {
    remember(c->users, c->chats);
    list = &c->updates;
    seq_start = c->seq_start;
    seq = c->seq;
    date = c->date;
  } else {
    co_return true;  // unknown form: nothing to apply
  }
  const Verdict order = checked ? gate_.check_seq(seq_start, seq) : Verdict::apply;
  if (order == Verdict::gap) co_return false;
  if (order == Verdict::duplicate) co_return true;
  bool gap = false;
  for (const auto& update : *list) {
    if (process_update(*update, emit_messages, checked) == Verdict::gap) gap = true;
  }
  if (gap) {
    // Some of the contents lie ahead of our pts: the difference brings them in order.
    difference_due_ = true;
  }
  gate_.set_seq(seq, date);
  co_return true;
}

Verdict ClientImpl::process_update(const api::Update& update, bool emit_messages, bool checked) {
  if (const auto* too_long = tl::as<api::updateChannelTooLong>(&update)) {
    channel_differences_due_.push_back(too_long->channel_id);
    return Verdict::apply;
  }
  if (checked && emit_messages) {
    const auto* fresh = tl::as<api::updateNewMessage>(&update);
    if (fresh != nullptr && gate_.peek_pts(fresh->pts, fresh->pts_count) == Verdict::apply &&
        lacks_entities(fresh->message.get())) {
      // Not applied: the difference from the state before it brings it with its entities.
      difference_due_ = true;
      return Verdict::duplicate;
    }
  }
  Verdict verdict = Verdict::apply;
  if (checked) {
    if (const std::optional<PtsInfo> pts = pts_of(update)) {
      if (pts->channel_id == 0) {
        verdict = gate_.check_pts(pts->pts, pts->pts_count);
      } else {
        verdict = gate_.check_channel_pts(pts->channel_id, pts->pts, pts->pts_count);
        if (verdict == Verdict::gap) {
          channel_differences_due_.push_back(pts->channel_id);
          return Verdict::duplicate;  // the channel's difference brings it; not the account's gap
        }
      }
    } else if (const auto* enc = tl::as<api::updateNewEncryptedMessage>(&update)) {
      verdict = gate_.check_qts(enc->qts);
    }
  }
  if (verdict != Verdict::apply || !emit_messages) return verdict;

  // Only new messages go to the program; the other kinds have moved the counters above.
  if (const auto* n = tl::as<api::updateNewMessage>(&update)) {
    emit_message(n->message.get());
  } else if (const auto* nc = tl::as<api::updateNewChannelMessage>(&update)) {
    emit_message(nc->message.get());
  }
  return verdict;
}

bool ClientImpl::can_address(PeerRef peer) const {
  if (peer.kind == ChatKind::user && self_id_ && peer.id == *self_id_) return true;
  return entities_.addressable(peer);
}

bool ClientImpl::lacks_entities(const api::Message* message) const {
  const auto* m = tl::as<api::message>(message);
  if (m == nullptr) return false;  // service messages do not reach the program
  const std::optional<PeerRef> chat = peer_ref(m->peer_id.get());
  if (!chat) return false;
  if (!can_address(*chat)) return true;
  // A sender is only compared, never addressed: known is enough.
  const std::optional<PeerRef> from = peer_ref(m->from_id.get());
  return from && !entities_.find(*from) && !(from->kind == ChatKind::user && from->id == self_id());
}

void ClientImpl::emit_message(const api::Message* message) {
  std::optional<Message> built = message_from(message, entities_, self_id());
  if (!built) return;  // service and empty messages
  emit(Update{Update::Kind::new_message, std::move(built), "updateNewMessage"});
}

void ClientImpl::emit(Update update) {
  // Never dropped: the pump stops taking updates once the queue reaches its limit.
  queue_.push(std::move(update));
}

void ClientImpl::fail_updates(std::exception_ptr error) {
  queue_.fail(std::move(error));
}

asio::awaitable<Update> ClientImpl::next_update() {
  Update update = co_await queue_.next();
  if (paused_ && queue_.size() <= resume_level()) pump_wake_.cancel();
  co_return update;
}

asio::awaitable<void> ClientImpl::get_difference() {
  // Only the pump calls this, between the updates it takes from the connection.
  if (!gate_.ready()) {
    difference_due_ = false;
    co_return;
  }
  for (int round = 0; round < kMaxDifferenceRounds; ++round) {
    difference_due_ = false;
    api::updates_getDifference request;
    request.pts = gate_.pts();
    request.qts = gate_.qts();
    request.date = gate_.date();
    auto answer = co_await invoke(request);
    bool more = false;
    if (const auto* empty = tl::as<api::updates_differenceEmpty>(answer)) {
      gate_.set_seq(empty->seq, empty->date);
    } else if (const auto* too_long = tl::as<api::updates_differenceTooLong>(answer)) {
      // Too much was missed to fetch it all: start again from here.
      gate_.set_pts(too_long->pts);
    } else if (const auto* full = tl::as<api::updates_difference>(answer)) {
      remember(full->users, full->chats);
      for (const auto& m : full->new_messages) emit_message(m.get());
      for (const auto& u : full->other_updates) process_update(*u, true, false);
      if (const auto* state = tl::as<api::updates_state>(full->state)) {
        gate_.reset(state->pts, state->qts, state->date, state->seq);
      }
    } else if (const auto* slice = tl::as<api::updates_differenceSlice>(answer)) {
      remember(slice->users, slice->chats);
      for (const auto& m : slice->new_messages) emit_message(m.get());
      for (const auto& u : slice->other_updates) process_update(*u, true, false);
      const auto* state = tl::as<api::updates_state>(slice->intermediate_state);
      if (state == nullptr) break;
      gate_.reset(state->pts, state->qts, state->date, state->seq);
      more = true;
    }
    if (queue_.size() >= config_->update_queue_limit) {
      // The program has enough for now; the rest comes once it has taken some.
      paused_ = true;
      behind_ = behind_ || more || difference_due_;
      break;
    }
    if (!more && !difference_due_) break;
  }
  pending_.clear();
  gap_deadline_.reset();
}

asio::awaitable<void> ClientImpl::get_channel_difference(std::int64_t channel_id) {
  if (auto chat = entities_.find({ChatKind::channel, channel_id});
      !chat || !chat->has_access_hash || !gate_.knows_channel(channel_id)) {
    co_return;  // a channel we cannot address or have no starting point for
  }
  for (int round = 0; round < kMaxDifferenceRounds; ++round) {
    api::updates_getChannelDifference request;
    request.channel = entities_.input_channel(channel_id);
    request.filter = tl::make<api::channelMessagesFilterEmpty>();
    request.pts = gate_.channel_pts(channel_id);
    request.limit = kChannelDifferenceLimit;
    auto answer = co_await invoke(request);
    bool final_answer = true;
    if (const auto* empty = tl::as<api::updates_channelDifferenceEmpty>(answer)) {
      gate_.set_channel_pts(channel_id, empty->pts);
    } else if (const auto* too_long = tl::as<api::updates_channelDifferenceTooLong>(answer)) {
      remember(too_long->users, too_long->chats);
      if (const auto* dialog = tl::as<api::dialog>(too_long->dialog); dialog && dialog->pts) {
        gate_.set_channel_pts(channel_id, *dialog->pts);
      }
      final_answer = true;
    } else if (const auto* diff = tl::as<api::updates_channelDifference>(answer)) {
      remember(diff->users, diff->chats);
      for (const auto& m : diff->new_messages) emit_message(m.get());
      for (const auto& u : diff->other_updates) process_update(*u, true, false);
      gate_.set_channel_pts(channel_id, diff->pts);
      final_answer = diff->final_;
    }
    if (final_answer) break;
  }
}

}  // namespace mtproto::client
