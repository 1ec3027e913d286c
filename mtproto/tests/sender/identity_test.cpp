// What the client says about itself in initConnection.
#include "mtproto/sender/identity.hpp"

#include <gtest/gtest.h>

namespace mtproto::sender {
namespace {

TEST(IdentityTest, LocaleNamesBecomeLanguageCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_US.UTF-8", "en-US"},
      {"de_DE@euro", "de-DE"},
      {"pt_BR.utf8@x", "pt-BR"},
      {"fr", "fr"},
      {"", "en"},
      {"C", "en"},
      {"POSIX", "en"},
      {"C.UTF-8", "en"},
  };
  for (const auto& [locale, code] : cases) {
    EXPECT_EQ(language_code_of_locale(locale), code) << locale;
  }
}

TEST(IdentityTest, DescribesTheSystem) {
  const ConnectionIdentity id =
      identity_from(SystemFacts{"Linux", "6.1.0-18-amd64", 64, "en_GB.UTF-8", ""});
  EXPECT_EQ(id.device_model, "Linux 64-bit");
  EXPECT_EQ(id.system_version, "6.1.0-18-amd64");
  EXPECT_EQ(id.app_version, library_version());
  EXPECT_FALSE(id.app_version.empty());
  EXPECT_EQ(id.system_lang_code, "en-GB");
  EXPECT_EQ(id.lang_code, "en");
}

}  // namespace
}  // namespace mtproto::sender
