#include "mtproto/handshake/message_id.hpp"

namespace mtproto::handshake {

std::int64_t MessageIdGenerator::next(std::chrono::seconds time_offset) {
  return next_at(std::chrono::system_clock::now() + time_offset);
}

std::int64_t MessageIdGenerator::next_at(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  const auto whole = duration_cast<seconds>(since_epoch);
  const auto fraction = (since_epoch - whole).count();  // 0 .. 1e9-1 ns
  // fraction < 2^30, so the shift stays within 64 bits.
  const std::uint64_t low = (static_cast<std::uint64_t>(fraction) << 32) / 1'000'000'000u;
  auto id = static_cast<std::int64_t>((static_cast<std::uint64_t>(whole.count()) << 32) | low);
  const auto remainder = static_cast<std::int64_t>(kind_);
  id = (id & ~std::int64_t{3}) | remainder;
  // Two ids in the same tick (or a clock step backwards) must still increase.
  if (id <= last_) id = last_ + 4;
  last_ = id;
  return id;
}

}  // namespace mtproto::handshake
