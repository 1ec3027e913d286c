#include "mtproto/base/message_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace mtproto {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(MessageIdClockTest, IdsFollowTheClockGrowAreDivisibleByFourAndFollowCorrections) {
  std::int64_t t = 1'700'000'000 * kSecond + kSecond / 2;
  MessageIdClock clock([&] { return t; });
  const std::int64_t first = clock.next_id();
  // Unixtime in the high half, the binary fraction of the second in the low half.
  EXPECT_EQ(first >> 32, 1'700'000'000);
  EXPECT_NEAR(static_cast<double>(first & 0xffffffff), 0.5 * 4294967296.0, 4.0);
  std::int64_t last = first;
  for (int i = 0; i < 1000; ++i) {  // the clock stands still: ids must grow anyway
    const std::int64_t id = clock.next_id();
    EXPECT_EQ(id % 4, 0);
    EXPECT_GT(id, last);
    last = id;
  }
  EXPECT_NEAR(static_cast<double>(msg_id_time_ns(last)), static_cast<double>(t), 1e6);
  t -= 10 * kSecond;  // the clock stepped back
  EXPECT_GT(clock.next_id(), last);

  // The server is an hour ahead.
  const std::int64_t server = (static_cast<std::int64_t>(1'700'003'600) << 32) | 1;
  clock.correct_from_server_id(server);
  EXPECT_NEAR(static_cast<double>(clock.offset_ns()), 3609.5 * kSecond, 1e7);
  EXPECT_NEAR(static_cast<double>(msg_id_time_ns(clock.next_id())),
              static_cast<double>(msg_id_time_ns(server)), 1e6);
  EXPECT_EQ(clock.last_id_ahead_ns(), 0);
  clock.set_offset_ns(0);
  EXPECT_NEAR(static_cast<double>(clock.last_id_ahead_ns()), 3609.5 * kSecond, 1e7);
}

}  // namespace
}  // namespace mtproto
