#include "mtproto/base/message_id.hpp"

#include <algorithm>
#include <chrono>

namespace mtproto {
namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
}

std::int64_t system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t msg_id_time_ns(std::int64_t msg_id) noexcept {
  const auto id = static_cast<std::uint64_t>(msg_id);
  const auto seconds = static_cast<std::int64_t>(id >> 32);
  const auto fraction = static_cast<std::int64_t>(((id & 0xffffffffu) * kNsPerSecond) >> 32);
  return seconds * kNsPerSecond + fraction;
}

std::int64_t MessageIdClock::next_id() {
  const std::int64_t now = server_now_ns();
  const auto seconds = static_cast<std::uint64_t>(now / kNsPerSecond);
  const auto fraction = (static_cast<std::uint64_t>(now % kNsPerSecond) << 32) / kNsPerSecond;
  auto id = static_cast<std::int64_t>((seconds << 32) | fraction) & ~std::int64_t{3};
  // Several ids within the same tick, or a clock moved back by a correction, must still
  // give growing ids.
  if (id <= last_id_) id = last_id_ + 4;
  last_id_ = id;
  return id;
}

std::int64_t MessageIdClock::last_id_ahead_ns() const {
  if (last_id_ == 0) return 0;
  return std::max<std::int64_t>(0, msg_id_time_ns(last_id_) - server_now_ns());
}

void MessageIdClock::correct_from_server_id(std::int64_t server_msg_id) {
  offset_ns_ = msg_id_time_ns(server_msg_id) - clock_();
}

}  // namespace mtproto
