// The account's update sequence counters and the checks of the updates page: an update with
// pts (or qts, or a seq for a whole Updates) applies when it follows the local state exactly,
// was already applied when it lies behind, and reveals a gap when it lies ahead. Channels
// count their own pts. Pure bookkeeping; the client fetches differences when it reports a gap.
#pragma once

#include <cstdint>
#include <map>

#include "mtproto/storage/session.hpp"

namespace mtproto::client {

enum class Verdict { apply, duplicate, gap };

class UpdateGate {
 public:
  // Starts from the server's state (updates.getState or a difference).
  void reset(std::int32_t pts, std::int32_t qts, std::int32_t date, std::int32_t seq);
  bool ready() const noexcept { return ready_; }

  // An update carrying pts and pts_count; apply moves the local pts on.
  Verdict check_pts(std::int32_t pts, std::int32_t pts_count);
  // The same verdict, the local pts left as it is.
  Verdict peek_pts(std::int32_t pts, std::int32_t pts_count) const {
    return compare(pts_, pts, pts_count);
  }
  Verdict check_qts(std::int32_t qts);
  // A channel's update; a channel we hold no pts for starts from this update.
  Verdict check_channel_pts(std::int64_t channel_id, std::int32_t pts, std::int32_t pts_count);
  // The seq of an updates/updatesCombined (seq 0: unordered, always applies). Does not move
  // the seq on: set_seq() does once the contents are applied.
  Verdict check_seq(std::int32_t seq_start, std::int32_t seq) const;
  void set_seq(std::int32_t seq, std::int32_t date);
  void set_date(std::int32_t date);
  void set_pts(std::int32_t pts) { pts_ = pts; }
  void set_channel_pts(std::int64_t channel_id, std::int32_t pts) { channels_[channel_id] = pts; }
  bool knows_channel(std::int64_t channel_id) const { return channels_.count(channel_id) != 0; }

  std::int32_t pts() const noexcept { return pts_; }
  std::int32_t qts() const noexcept { return qts_; }
  std::int32_t date() const noexcept { return date_; }
  std::int32_t seq() const noexcept { return seq_; }
  std::int32_t channel_pts(std::int64_t channel_id) const;

  // The counters in the session file's form.
  storage::UpdateState state() const;

 private:
  static Verdict compare(std::int32_t local, std::int32_t remote, std::int32_t count);
  bool ready_ = false;
  std::int32_t pts_ = 0, qts_ = 0, date_ = 0, seq_ = 0;
  std::map<std::int64_t, std::int32_t> channels_;
};

}  // namespace mtproto::client
