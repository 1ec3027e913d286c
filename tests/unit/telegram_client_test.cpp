#include "telegram_client.hpp"

#include <gtest/gtest.h>

#include "mtproto/sender/identity.hpp"

namespace sorvanel {
namespace {

// Telegram's list of devices names the program by what initConnection reports: its own
// version, while the rest of the identity describes the machine as the library finds it.
TEST(TelegramClientConfig, ReportsTheProgramsVersionAndTheMachinesIdentity) {
  const Settings settings = Settings::from([](const std::string&) { return std::nullopt; });
  const mtproto::client::ClientConfig config =
      telegram_client_config(nullptr, 12345, "hash", settings);
  EXPECT_EQ(config.identity.app_version, SORVANEL_VERSION);
  const mtproto::sender::ConnectionIdentity machine = mtproto::sender::default_identity();
  EXPECT_EQ(config.identity.device_model, machine.device_model);
  EXPECT_EQ(config.identity.system_version, machine.system_version);
  EXPECT_EQ(config.identity.lang_code, machine.lang_code);
}

}  // namespace
}  // namespace sorvanel
