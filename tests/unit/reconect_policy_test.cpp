#include <gtest/gtest.h>

#include "telegram_client.hpp"

namespace sorvanel {
namespace {

TEST(ReconectPolicy, DoublesFromOneMillisecondUpToAMinuteWithoutEnd) {
  const ReconectPolicy policy;
  const std::pair<std::uint32_t, std::int64_t> retries[] = {
      {0, 1},
      {1, 2},
      {2, 4},
      {3, 8},
      {4, 16},
      {10, 1024},
      {15, 32768},
      {16, 60000},
      {17, 60000},
      {1000, 60000},
      {0xffffffffu, 60000},
  };
  for (const auto& [attempts, ms] : retries) {
    const auto decision = policy.should_retry(attempts);
    ASSERT_TRUE(std::holds_alternative<mtproto::client::RetryAfter>(decision)) << attempts;
    EXPECT_EQ(std::get<mtproto::client::RetryAfter>(decision).delay.count(), ms) << attempts;
  }
}

}  // namespace
}  // namespace sorvanel
