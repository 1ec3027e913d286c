// How rpc_error texts are split into a name and a number.
#include <gtest/gtest.h>

#include "mtproto/sender/error.hpp"

namespace mtproto::sender {
namespace {

TEST(RpcErrorTest, SplitsTheNumberOffTheName) {
  struct Case {
    const char* message;
    const char* name;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"FLOOD_WAIT_30", "FLOOD_WAIT", 30},
      {"PHONE_MIGRATE_4", "PHONE_MIGRATE", 4},
      {"2FA_CONFIRM_WAIT_3600", "2FA_CONFIRM_WAIT", 3600},
      {"AUTH_KEY_UNREGISTERED", "AUTH_KEY_UNREGISTERED", std::nullopt},
      {"SESSION_PASSWORD_NEEDED", "SESSION_PASSWORD_NEEDED", std::nullopt},
      {"FLOOD_WAIT_", "FLOOD_WAIT_", std::nullopt},
      {"_5", "_5", std::nullopt},
      {"WAIT_12A", "WAIT_12A", std::nullopt},
      {"WAIT_1234567890123456789", "WAIT_1234567890123456789", std::nullopt},  // too big
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const RpcError error(420, c.message);
    EXPECT_EQ(error.name, c.name) << c.message;
    EXPECT_EQ(error.value, c.value) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, 420);
  }
  EXPECT_STREQ(RpcError(420, "FLOOD_WAIT_30").what(),
               "Telegram refused the request: FLOOD_WAIT_30 (code 420)");
}

}  // namespace
}  // namespace mtproto::sender
