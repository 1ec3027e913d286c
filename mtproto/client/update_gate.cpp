#include "mtproto/client/update_gate.hpp"

namespace mtproto::client {

void UpdateGate::reset(std::int32_t pts, std::int32_t qts, std::int32_t date, std::int32_t seq) {
  ready_ = true;
  pts_ = pts;
  qts_ = qts;
  date_ = date;
  seq_ = seq;
}

Verdict UpdateGate::compare(std::int32_t local, std::int32_t remote, std::int32_t count) {
  if (local + count == remote) return Verdict::apply;
  if (local + count > remote) return Verdict::duplicate;
  return Verdict::gap;
}

Verdict UpdateGate::check_pts(std::int32_t pts, std::int32_t pts_count) {
  const Verdict v = compare(pts_, pts, pts_count);
  if (v == Verdict::apply) pts_ = pts;
  return v;
}

Verdict UpdateGate::check_qts(std::int32_t qts) {
  const Verdict v = compare(qts_, qts, 1);
  if (v == Verdict::apply) qts_ = qts;
  return v;
}

Verdict UpdateGate::check_channel_pts(std::int64_t channel_id, std::int32_t pts,
                                      std::int32_t pts_count) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) {
    channels_[channel_id] = pts;
    return Verdict::apply;
  }
  const Verdict v = compare(it->second, pts, pts_count);
  if (v == Verdict::apply) it->second = pts;
  return v;
}

Verdict UpdateGate::check_seq(std::int32_t seq_start, std::int32_t seq) const {
  if (seq == 0) return Verdict::apply;
  return compare(seq_, seq_start, 1);
}

void UpdateGate::set_seq(std::int32_t seq, std::int32_t date) {
  if (seq != 0) seq_ = seq;
  set_date(date);
}

void UpdateGate::set_date(std::int32_t date) {
  if (date > date_) date_ = date;
}

std::int32_t UpdateGate::channel_pts(std::int64_t channel_id) const {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? 0 : it->second;
}

storage::UpdateState UpdateGate::state() const {
  storage::UpdateState state{pts_, qts_, date_, seq_, {}};
  for (const auto& [id, pts] : channels_) state.channels.push_back({id, pts});
  return state;
}

}  // namespace mtproto::client
