/*
 * Orders incoming updates by comparing each one's place with its counter in entries_: one that
 * fits moves the counter and may yield a message, one already covered is dropped, one ahead is
 * held or makes a difference due. A push runs through process, handle and apply, then
 * release_held, which calls apply again for held updates that now fit. Due flags surface in
 * next_request; apply_difference and apply_channel_difference take the answers, move the counters
 * and settle what was held. Until reset or resume sets ready_, new messages pass through unordered
 * and unmarked.
 */
#include "mtproto/client/update_box.hpp"

#include <algorithm>

namespace mtproto::client {

namespace api = tl::api;

namespace {

template <class T>
const T& as(const api::Update& update) {
  // The cast is unchecked: the caller must have matched the constructor id to T first, as the case
  // labels in counter_of do.
  return static_cast<const T&>(update);
}

// The new and edited channel message updates carry no channel id of their own, so it is read from
// the message's peer_id. A peer of another kind gives nothing.
std::optional<std::int64_t> channel_of(const api::Message* message) {
  const api::Peer* peer = nullptr;
  if (const auto* m = tl::as<api::message>(message)) peer = m->peer_id.get();
  if (const auto* m = tl::as<api::messageService>(message)) peer = m->peer_id.get();
  if (const auto* c = tl::as<api::peerChannel>(peer)) return c->channel_id;
  return std::nullopt;
}

// A message without a date counts as 0, so during a catch-up with a positive cutoff it is skipped
// as too old, and it is never newer than a date_ of 0 or more.
std::int32_t date_of(const api::Message* message) {
  if (const auto* m = tl::as<api::message>(message)) return m->date;
  if (const auto* m = tl::as<api::messageService>(message)) return m->date;
  return 0;
}

// The message a new-message update (`constructor`: its id) brings, taken out of it.
tl::Ptr<api::Message> take_new_message(std::uint32_t constructor, api::Update& update) {
  // Only the two new-message kinds give up their message. An edit or a deletion returns null here,
  // so it moves its counter without handing anything to the program.
  switch (constructor) {
    case api::updateNewMessage::ID:
      return std::move(static_cast<api::updateNewMessage&>(update).message);
    case api::updateNewChannelMessage::ID:
      return std::move(static_cast<api::updateNewChannelMessage&>(update).message);
    default:
      return nullptr;
  }
}

}  // namespace

// Which counter an update of constructor `id` follows; nothing for the kinds without one.
// A channel message that names no channel (messageEmpty) follows none we could tell.
std::optional<UpdateBox::Order> UpdateBox::counter_of(std::uint32_t id, const api::Update& u) {
  const UpdateEntry account = UpdateEntry::account();
  switch (id) {
// The case labels come from macros because these updates share the same field names. An update
// with pts 105 and pts_count 2 gives an Order whose before() is 103, the value the counter must
// have reached for it to follow.
#define MTPROTO_ACCOUNT_PTS(T) \
  case api::T::ID:             \
    return Order{account, as<api::T>(u).pts, as<api::T>(u).pts_count};
    MTPROTO_ACCOUNT_PTS(updateNewMessage)
    MTPROTO_ACCOUNT_PTS(updateDeleteMessages)
    MTPROTO_ACCOUNT_PTS(updateReadHistoryInbox)
    MTPROTO_ACCOUNT_PTS(updateReadHistoryOutbox)
    MTPROTO_ACCOUNT_PTS(updateWebPage)
    MTPROTO_ACCOUNT_PTS(updateReadMessagesContents)
    MTPROTO_ACCOUNT_PTS(updateEditMessage)
    MTPROTO_ACCOUNT_PTS(updateFolderPeers)
    MTPROTO_ACCOUNT_PTS(updatePinnedMessages)
#undef MTPROTO_ACCOUNT_PTS
#define MTPROTO_CHANNEL_PTS(T)                                                      \
  case api::T::ID:                                                                  \
    return Order{UpdateEntry::channel(as<api::T>(u).channel_id), as<api::T>(u).pts, \
                 as<api::T>(u).pts_count};
    MTPROTO_CHANNEL_PTS(updateDeleteChannelMessages)
    MTPROTO_CHANNEL_PTS(updateChannelWebPage)
    MTPROTO_CHANNEL_PTS(updatePinnedChannelMessages)
#undef MTPROTO_CHANNEL_PTS
    case api::updateNewChannelMessage::ID: {
      const auto& n = as<api::updateNewChannelMessage>(u);
      const std::optional<std::int64_t> channel = channel_of(n.message.get());
      if (!channel) return std::nullopt;
      return Order{UpdateEntry::channel(*channel), n.pts, n.pts_count};
    }
    case api::updateEditChannelMessage::ID: {
      const auto& e = as<api::updateEditChannelMessage>(u);
      const std::optional<std::int64_t> channel = channel_of(e.message.get());
      if (!channel) return std::nullopt;
      return Order{UpdateEntry::channel(*channel), e.pts, e.pts_count};
    }
    // Each secret chat message counts for one step of qts, so with qts 8 its before() is 7.
    case api::updateNewEncryptedMessage::ID:
      return Order{UpdateEntry::secondary(), as<api::updateNewEncryptedMessage>(u).qts, 1};
    default:
      return std::nullopt;
  }
}

UpdateBox::UpdateBox(Options options, TimePoint now) : options_(options), last_update_at_(now) {}

// Looks up without inserting, unlike entries_[key], which would create an entry with pts 0 and
// make an unknown channel look known.
const UpdateBox::Entry* UpdateBox::find(UpdateEntry key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

// Overwrites all four values, even with lower ones, and marks the box ready. Channel entries, due
// flags and gaps are left to the callers.
void UpdateBox::set_counters(std::int32_t pts, std::int32_t qts, std::int32_t date,
                             std::int32_t seq) {
  ready_ = true;
  account().pts = pts;
  entries_[UpdateEntry::secondary()].pts = qts;
  date_ = date;
  seq_ = seq;
}

void UpdateBox::set_date(std::int32_t date) {
  // The date only moves forward, so an older container arriving late cannot pull it back.
  date_ = std::max(date_, date);
}

void UpdateBox::set_seq(std::int32_t seq, std::int32_t date) {
  // A seq of 0 means the container is not ordered; storing it would lose the place reached so far.
  if (seq != 0) seq_ = seq;
  set_date(date);
}

void UpdateBox::reset(std::int32_t pts, std::int32_t qts, std::int32_t date, std::int32_t seq,
                      TimePoint now) {
  set_counters(pts, qts, date, seq);
  account().due = false;
  // Held updates were waiting on the old counters, so they go. Channel entries keep their pts.
  for (auto& [key, entry] : entries_) entry.gap.reset();
  last_update_at_ = now;
  catching_up_ = false;
}

// Restores the counters and channels and makes only the account's difference due. A channel
// becomes due later, for instance when that difference names it in an updateChannelTooLong.
void UpdateBox::resume(const storage::UpdateState& saved, std::int32_t cutoff, TimePoint now) {
  set_counters(saved.pts, saved.qts, saved.date, saved.seq);
  for (const storage::ChannelState& channel : saved.channels) {
    entries_[UpdateEntry::channel(channel.channel_id)].pts = channel.pts;
  }
  for (auto& [key, entry] : entries_) entry.gap.reset();
  last_update_at_ = now;
  account().due = true;
  catching_up_ = true;
  cutoff_ = cutoff;
  skipped_old_ = 0;
}

void UpdateBox::note_channel(std::int64_t channel_id, std::int32_t pts) {
  const UpdateEntry key = UpdateEntry::channel(channel_id);
  // A known channel keeps its own pts. If the box stands at 40 and the dialog says 50, taking 50
  // would pass over the updates between them without fetching them.
  if (!knows(key)) entries_[key].pts = pts;
}

void UpdateBox::channel_has_news(const api::updateChannelTooLong& news) {
  // The pts given here only seeds an unknown channel; for a known one the difference still starts
  // from the box's own counter.
  if (news.pts) note_channel(news.channel_id, *news.pts);
  // Without a starting point the channel's whole history would come: it starts counting from
  // its next update instead.
  auto found = entries_.find(UpdateEntry::channel(news.channel_id));
  if (found != entries_.end()) found->second.due = true;
}

void UpdateBox::mark_due(UpdateEntry key) {
  if (key.is_channel()) {
    entries_[key].due = true;
  } else {
    account().due = true;  // the account's difference brings the secondary entry's too
  }
}

std::vector<UpdateBox::NewMessage> UpdateBox::process(FullUpdates updates, Origin origin,
                                                      const LacksEntities& lacks, TimePoint now) {
  std::vector<NewMessage> out;
  // Answers to our own requests do not restart the quiet timer, since they say nothing about
  // whether pushes still arrive.
  if (origin == Origin::server) last_update_at_ = now;
  // Only pushes are left aside while paused; answers to our own requests still go on to be
  // applied. The counters stay where they are, so the later difference starts before what was
  // skipped.
  if (paused_ && origin == Origin::server && ready_) {
    // Enough pushes are waiting: the server keeps this for the difference on resuming.
    note_skipped(updates);
    return out;
  }
  if (updates.too_long) {
    if (ready_) account().due = true;
    return out;
  }
  if (ready_) {
    const Verdict order = seq_order_of(seq_, updates.seq_start, updates.seq);
    // A repeated container is dropped whole, before its updates are looked at one by one.
    if (order == Verdict::duplicate) return out;
    if (order == Verdict::gap) {
      // Containers with a seq are rare and carry no pts of their own: the difference brings
      // what came between, in order.
      account().due = true;
      return out;
    }
  }
  for (tl::Ptr<api::Update>& update : updates.updates) {
    handle(std::move(update), origin, lacks, now, out);
  }
  // The container's seq is taken even if some of its updates were held: each of those is tracked
  // by its own counter. Setting it earlier would not matter to them, but a container refused above
  // must not reach this line.
  set_seq(updates.seq, updates.date);
  return out;
}

void UpdateBox::handle(tl::Ptr<api::Update> update, Origin origin, const LacksEntities& lacks,
                       TimePoint now, std::vector<NewMessage>& out) {
  if (!update) return;
  const std::uint32_t constructor = update->constructor_id();
  if (constructor == api::updateChannelTooLong::ID) {
    // This kind has no pts_count to order it by, so it is dealt with before counter_of and only
    // makes the channel due.
    if (ready_) channel_has_news(static_cast<const api::updateChannelTooLong&>(*update));
    return;
  }
  if (!ready_) {
    // Not signed in yet: nothing to check against.
    tl::Ptr<api::Message> message = take_new_message(constructor, *update);
    if (message && origin == Origin::server) out.push_back({std::move(message), std::nullopt});
    return;
  }
  const std::optional<Order> order = counter_of(constructor, *update);
  // Every other kind carries no counter: nothing to do.
  if (order) apply(Held{std::move(update), constructor, *order}, origin, lacks, now, out);
}

void UpdateBox::apply(Held next, Origin origin, const LacksEntities& lacks, TimePoint now,
                      std::vector<NewMessage>& out) {
  const bool ours = origin == Origin::own_request;
  const Order order = next.order;
  auto found = entries_.find(order.entry);
  if (found == entries_.end()) {
    // A channel we hold no pts for starts from this update.
    found = entries_.emplace(order.entry, Entry{}).first;
    // Starting at before() makes this update fit exactly: with pts 50 and count 1 the entry starts
    // at 49 and moves to 50 below.
    found->second.pts = order.before();
  }
  Entry& entry = found->second;
  const Verdict verdict = order_of(entry.pts, order.pts, order.count);
  // The entity check is made only for a pushed account message that would be applied now; a
  // duplicate needs no fetch and a gap is checked again on release. An empty lacks turns the check
  // off.
  if (!ours && verdict == Verdict::apply && next.constructor == api::updateNewMessage::ID &&
      lacks) {
    const auto& fresh = static_cast<const api::updateNewMessage&>(*next.update);
    if (fresh.message && lacks(*fresh.message)) {
      // Not applied: the difference from the state before it brings it with its entities.
      account().due = true;
      return;
    }
  }
  if (verdict == Verdict::duplicate) return;
  if (verdict == Verdict::gap) {
    if (ours) {
      // Our own answer shows that we missed something: fetch it.
      mark_due(order.entry);
    } else {
      // The counter does not move. With the entry at 10, an update of pts 12 and count 1 needs 11,
      // so it waits here until the update of pts 11 has been applied.
      hold(std::move(next), now);
    }
    return;
  }
  entry.pts = order.pts;
  tl::Ptr<api::Message> message = take_new_message(next.constructor, *next.update);
  // The mark holds the counter before this update: for pts 12 and count 1 it is 11, so a state
  // saved while the message is in hand makes the server send it again.
  if (message && !ours) out.push_back({std::move(message), Mark{order.entry, order.before()}});
  release_held(order.entry, lacks, now, out);
}

void UpdateBox::hold(Held held, TimePoint now) {
  Entry& entry = entries_[held.order.entry];
  // The first held update sets the deadline and later ones join it without extending it, so a
  // steady flow of updates cannot put off the fetch. An expired gap keeps TimePoint::max(), as its
  // difference is already due.
  if (!entry.gap) entry.gap = Gap{now + options_.gap_timeout, {}};
  entry.gap->held.push_back(std::move(held));
}

void UpdateBox::release_held(UpdateEntry key, const LacksEntities& lacks, TimePoint now,
                             std::vector<NewMessage>& out) {
  // Each applied update may close the gap of one held; go on while that happens.
  for (;;) {
    // The entry and its gap are looked up afresh on each pass, because apply calls this method
    // again and may have emptied or reset the gap meanwhile.
    auto found = entries_.find(key);
    if (found == entries_.end() || !found->second.gap) return;
    Entry& entry = found->second;
    std::vector<Held>& held = entry.gap->held;
    // Anything starting at or below the counter is taken, so updates that a difference has already
    // covered leave too; apply then drops them as duplicates.
    auto fits = std::find_if(held.begin(), held.end(),
                             [&](const Held& h) { return h.order.before() <= entry.pts; });
    if (fits == held.end()) return;
    // The update is moved out and erased before apply runs, so the nested call cannot meet it
    // again. The reference held is dead once the gap is reset.
    Held next = std::move(*fits);
    held.erase(fits);
    if (held.empty()) entry.gap.reset();
    // Held updates are pushes in every case, since a gap in our own answer makes the difference
    // due instead of being held.
    apply(std::move(next), Origin::server, lacks, now, out);
  }
}

void UpdateBox::note_skipped(const FullUpdates& updates) {
  account().skipped = true;
  // The account's difference does not carry channel messages: note the channels.
  for (const tl::Ptr<api::Update>& update : updates.updates) {
    if (!update) continue;
    const std::uint32_t constructor = update->constructor_id();
    std::optional<UpdateEntry> channel;
    if (constructor == api::updateChannelTooLong::ID) {
      channel = UpdateEntry::channel(as<api::updateChannelTooLong>(*update).channel_id);
    } else if (const std::optional<Order> order = counter_of(constructor, *update);
               order && order->entry.is_channel()) {
      channel = order->entry;
    }
    if (!channel) continue;
    // A channel without an entry is not noted, as there is no pts to ask from.
    auto found = entries_.find(*channel);
    if (found != entries_.end()) found->second.skipped = true;
  }
}

std::optional<UpdateBox::Request> UpdateBox::next_request() const {
  if (!ready_ || paused_) return std::nullopt;
  const Entry* account = find(UpdateEntry::account());
  // The account goes first: its difference can bring channel updates and make channels due. The
  // channels follow one at a time in the order of the map.
  if (account != nullptr && account->due) {
    const Entry* secondary = find(UpdateEntry::secondary());
    return AccountDifference{account->pts, secondary != nullptr ? secondary->pts : 0, date_};
  }
  for (const auto& [key, entry] : entries_) {
    if (key.is_channel() && entry.due) return ChannelDifference{key.channel_id, entry.pts};
  }
  return std::nullopt;
}

void UpdateBox::take_messages(std::vector<tl::Ptr<api::Message>>& messages, const Mark& mark,
                              std::vector<NewMessage>& out) {
  // All messages of one difference share the mark from before it, so the saved counter stays there
  // until the last of them is finished.
  for (tl::Ptr<api::Message>& message : messages) {
    if (!message) continue;
    // The cutoff itself is kept: with a cutoff of 1000, a message dated 999 is counted as skipped
    // and one dated 1000 is handed over.
    if (catching_up_ && date_of(message.get()) < cutoff_) {
      ++skipped_old_;
      continue;
    }
    out.push_back({std::move(message), mark});
  }
}

void UpdateBox::take_other_updates(std::vector<tl::Ptr<api::Update>>& updates,
                                   std::vector<NewMessage>& out) {
  for (tl::Ptr<api::Update>& update : updates) {
    if (!update) continue;
    const std::uint32_t constructor = update->constructor_id();
    if (constructor == api::updateChannelTooLong::ID) {
      channel_has_news(as<api::updateChannelTooLong>(*update));
      continue;
    }
    // The account's own updates are covered by the difference's state; a channel's update
    // rides along and follows that channel's own counter.
    const std::optional<Order> order = counter_of(constructor, *update);
    if (!order || !order->entry.is_channel()) continue;
    auto found = entries_.find(order->entry);
    if (found == entries_.end()) {
      found = entries_.emplace(order->entry, Entry{}).first;
      found->second.pts = order->before();
    }
    Entry& entry = found->second;
    const Verdict verdict = order_of(entry.pts, order->pts, order->count);
    // A gap here is not held: the channel's own difference is asked for, and it brings this update
    // again.
    if (verdict == Verdict::gap) entry.due = true;
    if (verdict != Verdict::apply) continue;
    entry.pts = order->pts;
    tl::Ptr<api::Message> message = take_new_message(constructor, *update);
    if (!message) continue;
    std::vector<tl::Ptr<api::Message>> one;
    one.push_back(std::move(message));
    // Going through take_messages applies the catch-up cutoff to channel messages as well.
    take_messages(one, Mark{order->entry, order->before()}, out);
  }
}

void UpdateBox::settle_held(UpdateEntry key, const LacksEntities& lacks, TimePoint now,
                            std::vector<NewMessage>& out) {
  // What the difference covered is a duplicate now; what follows its state is applied.
  release_held(key, lacks, now, out);
  auto found = entries_.find(key);
  if (found != entries_.end() && found->second.gap) {
    // This also replaces the TimePoint::max() of an expired gap, so what is still held can ask for
    // a difference again.
    found->second.gap->deadline = now + options_.gap_timeout;
  }
}

void UpdateBox::take_difference(std::vector<tl::Ptr<api::Message>>& messages,
                                std::vector<tl::Ptr<api::Update>>& other_updates,
                                const api::updates_State* state, bool slice,
                                std::vector<NewMessage>& out) {
  // The mark must be read before set_counters moves the account's pts; otherwise a restart would
  // skip messages still in hand.
  take_messages(messages, Mark{UpdateEntry::account(), account().pts}, out);
  take_other_updates(other_updates, out);
  const auto* counters = tl::as<api::updates_state>(state);
  if (counters != nullptr) {
    set_counters(counters->pts, counters->qts, counters->date, counters->seq);
  }
  // Only a slice that moved the counters asks for more. Without a state the next request would
  // start from the same place and bring the same slice.
  account().due = slice && counters != nullptr;
}

std::vector<UpdateBox::NewMessage> UpdateBox::apply_difference(
    tl::Ptr<api::updates_Difference> answer, const LacksEntities& lacks, TimePoint now) {
  std::vector<NewMessage> out;
  // A null answer changes nothing, so the difference stays due and next_request asks for it again.
  if (!ready_ || !answer) return out;
  switch (answer->constructor_id()) {
    case api::updates_differenceEmpty::ID: {
      const auto& empty = static_cast<const api::updates_differenceEmpty&>(*answer);
      set_seq(empty.seq, empty.date);
      account().due = false;
      break;
    }
    case api::updates_differenceTooLong::ID:
      // Too much was missed to fetch it all: go on from the state the server names.
      account().pts = static_cast<const api::updates_differenceTooLong&>(*answer).pts;
      // Still due, so the next request starts from the pts just set, and the held updates wait for
      // that answer.
      account().due = true;
      break;
    case api::updates_difference::ID: {
      auto& full = static_cast<api::updates_difference&>(*answer);
      take_difference(full.new_messages, full.other_updates, full.state.get(), false, out);
      break;
    }
    case api::updates_differenceSlice::ID: {
      // The rest comes from the intermediate state.
      auto& slice = static_cast<api::updates_differenceSlice&>(*answer);
      take_difference(slice.new_messages, slice.other_updates, slice.intermediate_state.get(), true,
                      out);
      break;
    }
    default:
      break;
  }
  // Between slices the held updates stay put, as the coming slices may still cover them. Both
  // entries are settled because one state sets both pts and qts.
  if (!account().due) {
    // Complete: the updates held meanwhile come after it, in their order.
    settle_held(UpdateEntry::account(), lacks, now, out);
    settle_held(UpdateEntry::secondary(), lacks, now, out);
  }
  return out;
}

std::vector<UpdateBox::NewMessage> UpdateBox::apply_channel_difference(
    std::int64_t channel_id, tl::Ptr<api::updates_ChannelDifference> answer,
    const LacksEntities& lacks, TimePoint now) {
  std::vector<NewMessage> out;
  const UpdateEntry key = UpdateEntry::channel(channel_id);
  Entry& entry = entries_[key];
  // Taken before the switch moves entry.pts, so the messages are marked with where the channel
  // stood when it was asked about.
  const Mark before{key, entry.pts};
  // An answer counts as the last one unless a channelDifference says otherwise. A null or unknown
  // answer therefore also clears due, and whatever is still held gets a new deadline that can ask
  // again.
  bool final_answer = true;
  switch (answer ? answer->constructor_id() : 0) {
    case api::updates_channelDifferenceEmpty::ID:
      entry.pts = static_cast<const api::updates_channelDifferenceEmpty&>(*answer).pts;
      break;
    case api::updates_channelDifferenceTooLong::ID: {
      // More was missed than one answer holds: the channel's latest messages stand for it,
      // those newer than what the account had seen; the counter starts again from the
      // dialog's.
      auto& too_long = static_cast<api::updates_channelDifferenceTooLong&>(*answer);
      std::vector<tl::Ptr<api::Message>> newer;
      for (tl::Ptr<api::Message>& message : too_long.messages) {
        if (message && date_of(message.get()) > date_) newer.push_back(std::move(message));
      }
      std::sort(newer.begin(), newer.end(),
                [](const auto& a, const auto& b) { return date_of(a.get()) < date_of(b.get()); });
      take_messages(newer, before, out);
      // Without a pts in the dialog the counter stays where it was.
      if (const auto* dialog = tl::as<api::dialog>(too_long.dialog); dialog && dialog->pts) {
        entry.pts = *dialog->pts;
      }
      break;
    }
    case api::updates_channelDifference::ID: {
      auto& diff = static_cast<api::updates_channelDifference&>(*answer);
      take_messages(diff.new_messages, before, out);
      // Its other updates are the channel's own, covered by the new pts.
      entry.pts = diff.pts;
      // When more is to come, due is left set and next_request goes on from the new pts.
      final_answer = diff.final_;
      break;
    }
    default:
      break;
  }
  if (final_answer) {
    entry.due = false;
    settle_held(key, lacks, now, out);
  }
  return out;
}

void UpdateBox::drop_channel(std::int64_t channel_id) {
  auto found = entries_.find(UpdateEntry::channel(channel_id));
  if (found == entries_.end()) return;
  // The pts and the marks stay, so later updates of the channel are still ordered and its saved
  // counter is still held back. The gap goes too, as its deadline would make the channel due
  // again.
  found->second.due = false;
  found->second.gap.reset();
}

UpdateBox::TimePoint UpdateBox::deadline() const {
  // The quiet timer gives an upper bound even with no gap; a gap already expired stands at
  // TimePoint::max() and never wins the comparison.
  TimePoint earliest = last_update_at_ + options_.quiet_timeout;
  for (const auto& [key, entry] : entries_) {
    if (entry.gap) earliest = std::min(earliest, entry.gap->deadline);
  }
  return earliest;
}

void UpdateBox::check_deadlines(TimePoint now) {
  for (auto& [key, entry] : entries_) {
    if (entry.gap && entry.gap->deadline <= now) {
      // The missing updates did not come in time: the difference brings them; what is held
      // and lies beyond its state follows it.
      mark_due(key);
      // Each gap fires once: a deadline left in the past would keep deadline() in the past and
      // repeat the request on each check.
      entry.gap->deadline = TimePoint::max();
    }
  }
  if (now >= last_update_at_ + options_.quiet_timeout) {
    // Nothing for a long while: the pushes may have stopped without the link noticing.
    last_update_at_ = now;
    if (ready_) account().due = true;
  }
}

void UpdateBox::reconnected() {
  if (ready_) account().due = true;
}

void UpdateBox::queue_level(std::size_t waiting) {
  // Two thresholds keep the box from switching back and forth: with a limit of 100 it pauses at
  // 100 and goes on at 50, while 51 to 99 change nothing.
  if (!paused_ && waiting >= options_.queue_limit) {
    paused_ = true;
    // What is due or held waits for room; the differences on resuming cover it.
    for (auto& [key, entry] : entries_) {
      if (entry.due || entry.gap) {
        (key.is_channel() ? entry : account()).skipped = true;
      }
      entry.due = false;
      entry.gap.reset();
    }
  } else if (paused_ && waiting <= options_.queue_limit / 2) {
    paused_ = false;
    for (auto& [key, entry] : entries_) {
      // A skip of the secondary entry was noted on the account, whose difference covers it.
      if (entry.skipped) mark_due(key);
      entry.skipped = false;
    }
  }
}

std::optional<std::size_t> UpdateBox::take_catch_up_end() {
  // The catch-up ends only when no difference is due, those of channels included, so the count
  // covers the messages they skipped as well.
  if (!catching_up_ || paused_ || next_request()) return std::nullopt;
  catching_up_ = false;
  return skipped_old_;
}

void UpdateBox::delivered(const Mark& mark) {
  // The marks form a multiset because messages of one difference carry equal ones; a plain set
  // would forget the rest once the first was finished.
  entries_[mark.entry].outstanding.insert(mark.pts_before);
}

void UpdateBox::finished(const Mark& mark) {
  auto found = entries_.find(mark.entry);
  if (found == entries_.end()) return;
  std::multiset<std::int32_t>& outstanding = found->second.outstanding;
  auto one = outstanding.find(mark.pts_before);
  // Erasing by iterator removes a single mark. Erasing by value would release all messages sharing
  // it: with three marked 200 and one finished, the counter must still be held at 200.
  if (one != outstanding.end()) outstanding.erase(one);
}

storage::UpdateState UpdateBox::state_held_back(bool held_back) const {
  storage::UpdateState state{0, 0, date_, seq_, {}};
  for (const auto& [key, entry] : entries_) {
    std::int32_t pts = entry.pts;
    // The lowest mark decides, whatever order messages finish in: at pts 120 with marks 110 and
    // 115 the result is 110, and 115 once the first is finished. The date and seq are not held
    // back.
    if (held_back && !entry.outstanding.empty()) pts = std::min(pts, *entry.outstanding.begin());
    switch (key.kind) {
      case UpdateEntry::Kind::account:
        state.pts = pts;
        break;
      case UpdateEntry::Kind::secondary:
        state.qts = pts;
        break;
      case UpdateEntry::Kind::channel:
        state.channels.push_back({key.channel_id, pts});
        break;
    }
  }
  return state;
}

storage::UpdateState UpdateBox::state() const {
  return state_held_back(false);
}

storage::UpdateState UpdateBox::saved_state() const {
  return state_held_back(true);
}

}  // namespace mtproto::client
