// The ordering rules of the updates page, on one counter. The counters themselves are the
// update box's (update_box.hpp).
#pragma once

#include <cstdint>

namespace mtproto::client {

enum class Verdict { apply, duplicate, gap };

// An update carrying `pts` and `pts_count` (a secret chat's: qts and 1) against the local
// value: it applies when it follows it exactly, was already applied when it lies behind, and
// reveals a gap when it lies ahead.
constexpr Verdict order_of(std::int32_t local, std::int32_t pts, std::int32_t pts_count) {
  if (local + pts_count == pts) return Verdict::apply;
  if (local + pts_count > pts) return Verdict::duplicate;
  return Verdict::gap;
}

// The seq of an updates/updatesCombined against the local seq: its seq_start must follow it.
// seq 0 means unordered: it always applies.
constexpr Verdict seq_order_of(std::int32_t local, std::int32_t seq_start, std::int32_t seq) {
  if (seq == 0) return Verdict::apply;
  return order_of(local, seq_start, 1);
}

}  // namespace mtproto::client
