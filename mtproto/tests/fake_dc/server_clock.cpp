#include "mtproto/tests/fake_dc/server_clock.hpp"

namespace fake_dc {

using std::chrono::nanoseconds;

nanoseconds ServerClock::now(std::chrono::seconds skew) {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch()) +
         skew;
}

nanoseconds ServerClock::time_of(std::int64_t msg_id) {
  const auto id = static_cast<std::uint64_t>(msg_id);
  const std::uint64_t seconds = id >> 32;
  // The low 32 bits are a binary fraction of the second.
  const std::uint64_t fraction_ns = ((id & 0xffffffffu) * 1'000'000'000u) >> 32;
  return nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000u + fraction_ns));
}

std::int64_t ServerClock::next_id(std::chrono::seconds skew, bool response) {
  const std::int64_t ns = now(skew).count();
  const auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto fraction = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000u;
  std::int64_t id = static_cast<std::int64_t>(seconds << 32 | fraction);
  id = (id & ~std::int64_t{3}) | (response ? 1 : 3);
  if (id <= last_) id = ((last_ + 4) & ~std::int64_t{3}) | (response ? 1 : 3);
  last_ = id;
  return id;
}

}  // namespace fake_dc
