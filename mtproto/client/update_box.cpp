#include "mtproto/client/update_box.hpp"

#include <algorithm>

namespace mtproto::client {

namespace api = tl::api;

namespace {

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

// The message a new-message update brings (account or channel), taken out of it.
tl::Ptr<api::Message> take_new_message(api::Update& update) {
  if (auto* n = tl::as<api::updateNewMessage>(&update)) return std::move(n->message);
  if (auto* n = tl::as<api::updateNewChannelMessage>(&update)) return std::move(n->message);
  return nullptr;
}

std::int32_t date_of(const api::Message* message) {
  if (const auto* m = tl::as<api::message>(message)) return m->date;
  if (const auto* m = tl::as<api::messageService>(message)) return m->date;
  return 0;
}

std::int32_t pts_before(const PtsInfo& pts) {
  return pts.pts - pts.pts_count;
}

}  // namespace

UpdateBox::UpdateBox(Options options, TimePoint now) : options_(options), last_update_at_(now) {}

void UpdateBox::reset(std::int32_t pts, std::int32_t qts, std::int32_t date, std::int32_t seq,
                      TimePoint now) {
  gate_.reset(pts, qts, date, seq);
  account_due_ = false;
  gaps_.clear();
  last_update_at_ = now;
  catching_up_ = false;
}

void UpdateBox::resume(const storage::UpdateState& saved, std::int32_t cutoff, TimePoint now) {
  gate_.reset(saved.pts, saved.qts, saved.date, saved.seq);
  for (const storage::ChannelState& channel : saved.channels) {
    gate_.set_channel_pts(channel.channel_id, channel.pts);
  }
  gaps_.clear();
  last_update_at_ = now;
  account_due_ = true;
  catching_up_ = true;
  cutoff_ = cutoff;
  skipped_old_ = 0;
}

void UpdateBox::note_channel(std::int64_t channel_id, std::int32_t pts) {
  if (!gate_.knows_channel(channel_id)) gate_.set_channel_pts(channel_id, pts);
}

void UpdateBox::channel_has_news(const api::updateChannelTooLong& news) {
  if (news.pts) note_channel(news.channel_id, *news.pts);
  // Without a starting point the channel's whole history would come: it starts counting from
  // its next update instead.
  if (gate_.knows_channel(news.channel_id)) channels_due_.insert(news.channel_id);
}

void UpdateBox::mark_due(std::int64_t entry) {
  if (entry > 0) {
    channels_due_.insert(entry);
  } else {
    account_due_ = true;
  }
}

std::vector<UpdateBox::NewMessage> UpdateBox::process(tl::Ptr<api::Updates> updates, Origin origin,
                                                      const LacksEntities& lacks, TimePoint now) {
  std::vector<NewMessage> out;
  if (!updates) return out;
  if (origin == Origin::server) last_update_at_ = now;
  if (paused_ && origin == Origin::server && ready()) {
    // The program has enough waiting: the server keeps this for the difference on resuming.
    note_skipped(*updates);
    return out;
  }
  if (tl::as<api::updatesTooLong>(updates.get()) != nullptr) {
    if (ready()) account_due_ = true;
    return out;
  }
  if (const auto* sent = tl::as<api::updateShortSentMessage>(updates.get())) {
    if (!ready()) return out;
    const Verdict verdict = gate_.check_pts(sent->pts, sent->pts_count);
    if (verdict == Verdict::gap) account_due_ = true;
    if (verdict == Verdict::apply) {
      gate_.set_date(sent->date);
      release_held(0, lacks, now, out);
    }
    return out;
  }
  if (auto* single = tl::as<api::updateShort>(updates.get())) {
    handle(std::move(single->update), origin, lacks, now, out);
    gate_.set_date(single->date);
    return out;
  }
  std::vector<tl::Ptr<api::Update>>* list = nullptr;
  std::int32_t seq_start = 0, seq = 0, date = 0;
  if (auto* u = tl::as<api::updates>(updates.get())) {
    list = &u->updates;
    seq_start = seq = u->seq;
    date = u->date;
  } else if (auto* c = tl::as<api::updatesCombined>(updates.get())) {
    list = &c->updates;
    seq_start = c->seq_start;
    seq = c->seq;
    date = c->date;
  } else {
    return out;  // a form without contents
  }
  if (ready()) {
    const Verdict order = gate_.check_seq(seq_start, seq);
    if (order == Verdict::duplicate) return out;
    if (order == Verdict::gap) {
      // Containers with a seq are rare and carry no pts of their own: the difference brings
      // what came between, in order.
      account_due_ = true;
      return out;
    }
  }
  for (tl::Ptr<api::Update>& update : *list) handle(std::move(update), origin, lacks, now, out);
  gate_.set_seq(seq, date);
  return out;
}

void UpdateBox::handle(tl::Ptr<api::Update> update, Origin origin, const LacksEntities& lacks,
                       TimePoint now, std::vector<NewMessage>& out) {
  if (!update) return;
  if (const auto* too_long = tl::as<api::updateChannelTooLong>(update.get())) {
    if (ready()) channel_has_news(*too_long);
    return;
  }
  const bool ours = origin == Origin::own_request;
  if (!ready()) {
    // Not signed in yet: nothing to check against.
    tl::Ptr<api::Message> message = take_new_message(*update);
    if (message && !ours) out.push_back({std::move(message), std::nullopt});
    return;
  }
  if (const std::optional<PtsInfo> pts = pts_of(*update)) {
    const std::int64_t entry = pts->channel_id;
    if (entry == 0) {
      const auto* fresh = tl::as<api::updateNewMessage>(update.get());
      if (!ours && fresh != nullptr && fresh->message && lacks &&
          gate_.peek_pts(pts->pts, pts->pts_count) == Verdict::apply && lacks(*fresh->message)) {
        // Not applied: the difference from the state before it brings it with its entities.
        account_due_ = true;
        return;
      }
    }
    const Verdict verdict = entry == 0 ? gate_.check_pts(pts->pts, pts->pts_count)
                                       : gate_.check_channel_pts(entry, pts->pts, pts->pts_count);
    if (verdict == Verdict::duplicate) return;
    if (verdict == Verdict::gap) {
      if (ours) {
        // Our own answer shows that we missed something: fetch it.
        mark_due(entry);
      } else {
        hold(entry, std::move(update), now);
      }
      return;
    }
    tl::Ptr<api::Message> message = take_new_message(*update);
    if (message && !ours) {
      out.push_back({std::move(message), Mark{entry, pts_before(*pts)}});
    }
    release_held(entry, lacks, now, out);
    return;
  }
  if (const auto* secret = tl::as<api::updateNewEncryptedMessage>(update.get())) {
    const Verdict verdict = gate_.check_qts(secret->qts);
    if (verdict == Verdict::gap) {
      if (ours) {
        account_due_ = true;
      } else {
        hold(kSecretEntry, std::move(update), now);
      }
    } else if (verdict == Verdict::apply) {
      release_held(kSecretEntry, lacks, now, out);
    }
  }
  // Every other kind carries no counter: nothing to do.
}

void UpdateBox::hold(std::int64_t entry, tl::Ptr<api::Update> update, TimePoint now) {
  auto [gap, fresh] = gaps_.try_emplace(entry);
  if (fresh) gap->second.deadline = now + options_.gap_timeout;
  gap->second.held.push_back(std::move(update));
}

void UpdateBox::release_held(std::int64_t entry, const LacksEntities& lacks, TimePoint now,
                             std::vector<NewMessage>& out) {
  // Each applied update may close the gap of one held; go on while that happens.
  for (;;) {
    auto gap = gaps_.find(entry);
    if (gap == gaps_.end()) return;
    std::vector<tl::Ptr<api::Update>>& held = gap->second.held;
    auto fits = std::find_if(held.begin(), held.end(), [&](const tl::Ptr<api::Update>& u) {
      if (entry == kSecretEntry) {
        const auto* secret = tl::as<api::updateNewEncryptedMessage>(u.get());
        return secret != nullptr && secret->qts <= gate_.qts() + 1;
      }
      const std::optional<PtsInfo> pts = pts_of(*u);
      if (!pts) return true;
      const std::int32_t local = entry == 0 ? gate_.pts() : gate_.channel_pts(entry);
      return pts_before(*pts) <= local;
    });
    if (fits == held.end()) return;
    tl::Ptr<api::Update> next = std::move(*fits);
    held.erase(fits);
    if (held.empty()) gaps_.erase(gap);
    handle(std::move(next), Origin::server, lacks, now, out);
  }
}

void UpdateBox::note_skipped(const api::Updates& updates) {
  behind_ = true;
  const std::vector<tl::Ptr<api::Update>>* list = nullptr;
  if (const auto* u = tl::as<api::updates>(&updates)) list = &u->updates;
  if (const auto* c = tl::as<api::updatesCombined>(&updates)) list = &c->updates;
  std::vector<const api::Update*> contents;
  if (list != nullptr) {
    for (const auto& update : *list) contents.push_back(update.get());
  } else if (const auto* single = tl::as<api::updateShort>(&updates)) {
    contents.push_back(single->update.get());
  }
  // The account's difference does not carry channel messages: note the channels.
  for (const api::Update* update : contents) {
    if (update == nullptr) continue;
    if (const auto* too_long = tl::as<api::updateChannelTooLong>(update)) {
      skipped_channels_.insert(too_long->channel_id);
    } else if (const std::optional<PtsInfo> pts = pts_of(*update); pts && pts->channel_id != 0) {
      skipped_channels_.insert(pts->channel_id);
    }
  }
}

std::optional<UpdateBox::Request> UpdateBox::next_request() const {
  if (!ready() || paused_) return std::nullopt;
  if (account_due_) return AccountDifference{gate_.pts(), gate_.qts(), gate_.date()};
  if (!channels_due_.empty()) {
    const std::int64_t channel = *channels_due_.begin();
    return ChannelDifference{channel, gate_.channel_pts(channel)};
  }
  return std::nullopt;
}

void UpdateBox::take_messages(std::vector<tl::Ptr<api::Message>>& messages, const Mark& mark,
                              std::vector<NewMessage>& out) {
  for (tl::Ptr<api::Message>& message : messages) {
    if (!message) continue;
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
    if (const auto* too_long = tl::as<api::updateChannelTooLong>(update.get())) {
      channel_has_news(*too_long);
      continue;
    }
    const std::optional<PtsInfo> pts = pts_of(*update);
    if (pts && pts->channel_id != 0) {
      // A channel's update rides along: it follows that channel's own counter.
      const std::int64_t channel = pts->channel_id;
      const Verdict verdict = gate_.check_channel_pts(channel, pts->pts, pts->pts_count);
      if (verdict == Verdict::gap) channels_due_.insert(channel);
      if (verdict != Verdict::apply) continue;
      tl::Ptr<api::Message> message = take_new_message(*update);
      if (!message) continue;
      std::vector<tl::Ptr<api::Message>> one;
      one.push_back(std::move(message));
      take_messages(one, Mark{channel, pts_before(*pts)}, out);
      continue;
    }
    // The account's own updates are covered by the difference's state.
  }
}

void UpdateBox::settle_held(std::int64_t entry, const LacksEntities& lacks, TimePoint now,
                            std::vector<NewMessage>& out) {
  // What the difference covered is a duplicate now; what follows its state is applied.
  release_held(entry, lacks, now, out);
  auto gap = gaps_.find(entry);
  if (gap != gaps_.end()) gap->second.deadline = now + options_.gap_timeout;
}

void UpdateBox::take_difference(std::vector<tl::Ptr<api::Message>>& messages,
                                std::vector<tl::Ptr<api::Update>>& other_updates,
                                const api::updates_State* state, bool slice,
                                std::vector<NewMessage>& out) {
  take_messages(messages, Mark{0, gate_.pts()}, out);
  take_other_updates(other_updates, out);
  const auto* counters = tl::as<api::updates_state>(state);
  if (counters != nullptr) {
    gate_.reset(counters->pts, counters->qts, counters->date, counters->seq);
  }
  account_due_ = slice && counters != nullptr;
}

std::vector<UpdateBox::NewMessage> UpdateBox::apply_difference(
    tl::Ptr<api::updates_Difference> answer, const LacksEntities& lacks, TimePoint now) {
  std::vector<NewMessage> out;
  if (!ready()) return out;
  if (const auto* empty = tl::as<api::updates_differenceEmpty>(answer.get())) {
    gate_.set_seq(empty->seq, empty->date);
    account_due_ = false;
  } else if (const auto* too_long = tl::as<api::updates_differenceTooLong>(answer.get())) {
    // Too much was missed to fetch it all: go on from the state the server names.
    gate_.set_pts(too_long->pts);
    account_due_ = true;
  } else if (auto* full = tl::as<api::updates_difference>(answer.get())) {
    take_difference(full->new_messages, full->other_updates, full->state.get(), false, out);
  } else if (auto* slice = tl::as<api::updates_differenceSlice>(answer.get())) {
    // The rest comes from the intermediate state.
    take_difference(slice->new_messages, slice->other_updates, slice->intermediate_state.get(),
                    true, out);
  }
  if (!account_due_) {
    // Complete: the updates held meanwhile come after it, in their order.
    settle_held(0, lacks, now, out);
    settle_held(kSecretEntry, lacks, now, out);
  }
  return out;
}

std::vector<UpdateBox::NewMessage> UpdateBox::apply_channel_difference(
    std::int64_t channel_id, tl::Ptr<api::updates_ChannelDifference> answer,
    const LacksEntities& lacks, TimePoint now) {
  std::vector<NewMessage> out;
  bool final_answer = true;
  const Mark before{channel_id, gate_.channel_pts(channel_id)};
  if (const auto* empty = tl::as<api::updates_channelDifferenceEmpty>(answer.get())) {
    gate_.set_channel_pts(channel_id, empty->pts);
  } else if (auto* too_long = tl::as<api::updates_channelDifferenceTooLong>(answer.get())) {
    // More was missed than one answer holds: the channel's latest messages stand for it, those
    // newer than what the account had seen; the counter starts again from the dialog's.
    const std::int32_t seen_until = gate_.date();
    std::vector<tl::Ptr<api::Message>> newer;
    for (tl::Ptr<api::Message>& message : too_long->messages) {
      if (message && date_of(message.get()) > seen_until) newer.push_back(std::move(message));
    }
    std::sort(newer.begin(), newer.end(),
              [](const auto& a, const auto& b) { return date_of(a.get()) < date_of(b.get()); });
    take_messages(newer, before, out);
    if (const auto* dialog = tl::as<api::dialog>(too_long->dialog); dialog && dialog->pts) {
      gate_.set_channel_pts(channel_id, *dialog->pts);
    }
  } else if (auto* diff = tl::as<api::updates_channelDifference>(answer.get())) {
    take_messages(diff->new_messages, before, out);
    // Its other updates are the channel's own, covered by the new pts.
    gate_.set_channel_pts(channel_id, diff->pts);
    final_answer = diff->final_;
  }
  if (final_answer) {
    channels_due_.erase(channel_id);
    settle_held(channel_id, lacks, now, out);
  }
  return out;
}

void UpdateBox::drop_channel(std::int64_t channel_id) {
  channels_due_.erase(channel_id);
  gaps_.erase(channel_id);
}

UpdateBox::TimePoint UpdateBox::deadline() const {
  TimePoint earliest = last_update_at_ + options_.quiet_timeout;
  for (const auto& [entry, gap] : gaps_) earliest = std::min(earliest, gap.deadline);
  return earliest;
}

void UpdateBox::check_deadlines(TimePoint now) {
  for (auto& [entry, gap] : gaps_) {
    if (gap.deadline <= now) {
      // The missing updates did not come in time: the difference brings them; what is held
      // and lies beyond its state follows it.
      mark_due(entry);
      gap.deadline = TimePoint::max();
    }
  }
  if (now >= last_update_at_ + options_.quiet_timeout) {
    // Nothing for a long while: the pushes may have stopped without the link noticing.
    last_update_at_ = now;
    if (ready()) account_due_ = true;
  }
}

void UpdateBox::reconnected() {
  if (ready()) account_due_ = true;
}

void UpdateBox::queue_level(std::size_t waiting) {
  if (!paused_ && waiting >= options_.queue_limit) {
    paused_ = true;
    // What is due or held waits for room; the differences on resuming cover it.
    behind_ = behind_ || account_due_ || gaps_.count(0) != 0 || gaps_.count(kSecretEntry) != 0;
    account_due_ = false;
    for (const auto& [entry, gap] : gaps_) {
      if (entry > 0) skipped_channels_.insert(entry);
    }
    gaps_.clear();
    skipped_channels_.insert(channels_due_.begin(), channels_due_.end());
    channels_due_.clear();
  } else if (paused_ && waiting <= options_.queue_limit / 2) {
    paused_ = false;
    if (behind_) account_due_ = true;
    behind_ = false;
    for (const std::int64_t channel : skipped_channels_) {
      if (gate_.knows_channel(channel)) channels_due_.insert(channel);
    }
    skipped_channels_.clear();
  }
}

std::optional<std::size_t> UpdateBox::take_catch_up_end() {
  if (!catching_up_ || paused_ || next_request()) return std::nullopt;
  catching_up_ = false;
  return skipped_old_;
}

void UpdateBox::delivered(const Mark& mark) {
  outstanding_[mark.channel_id].insert(mark.pts_before);
}

void UpdateBox::finished(const Mark& mark) {
  auto entry = outstanding_.find(mark.channel_id);
  if (entry == outstanding_.end()) return;
  auto one = entry->second.find(mark.pts_before);
  if (one != entry->second.end()) entry->second.erase(one);
  if (entry->second.empty()) outstanding_.erase(entry);
}

storage::UpdateState UpdateBox::saved_state() const {
  storage::UpdateState state = gate_.state();
  for (const auto& [entry, marks] : outstanding_) {
    const std::int32_t first = *marks.begin();
    if (entry == 0) {
      state.pts = std::min(state.pts, first);
      continue;
    }
    for (storage::ChannelState& channel : state.channels) {
      if (channel.channel_id == entry) channel.pts = std::min(channel.pts, first);
    }
  }
  return state;
}

}  // namespace mtproto::client
