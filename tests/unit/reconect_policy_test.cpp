#include <gtest/gtest.h>

#include "telegram_client.hpp"

namespace sorvanel {
namespace {

TEST(ReconectPolicy, DoublesFromOneMillisecondThenStops) {
  const ReconectPolicy policy;
  const std::pair<std::uint32_t, int> retries[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}};
  for (const auto& [attempts, ms] : retries) {
    const auto decision = policy.should_retry(attempts);
    ASSERT_TRUE(std::holds_alternative<mtproto::client::RetryAfter>(decision)) << attempts;
    EXPECT_EQ(std::get<mtproto::client::RetryAfter>(decision).delay.count(), ms) << attempts;
  }
  for (std::uint32_t attempts : {4u, 5u, 1000u, 0xffffffffu}) {
    EXPECT_TRUE(std::holds_alternative<mtproto::client::GiveUp>(policy.should_retry(attempts)))
        << attempts;
  }
}

}  // namespace
}  // namespace sorvanel
