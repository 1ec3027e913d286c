// Fabric's configuration file and where it is looked for.

#include <gtest/gtest.h>

#include <cstdlib>

#include "unit/fabric_fixture.hpp"

namespace sorvanel::testing {
namespace {

using fabric::config_path;
using fabric::FabricEnv;
using fabric::parse_env_file;

using FabricEnvFile = FabricTest;

TEST_F(FabricEnvFile, ReadsTheKeysByTheirPlainRule) {
  struct Case {
    std::string content;
    FabricEnv env;
  };
  const std::vector<Case> cases = {
      {"DEFAULT_VENDOR=OpenAI\nDEFAULT_MODEL=gpt-4o\n", {"OpenAI", "gpt-4o", false}},
      // Blanks around the "=" and the value go; quotes stay; "#" starts no comment.
      {"DEFAULT_VENDOR = Anthropic \r\n  DEFAULT_MODEL  =  \"claude 3\"  # best\n",
       {"Anthropic", "\"claude 3\"  # best", false}},
      // Split at the first "="; a later line wins; lines without "=" are skipped.
      {"DEFAULT_VENDOR=a=b\ngarbage line\nDEFAULT_MODEL=x\nDEFAULT_MODEL=y", {"a=b", "y", false}},
      // An empty value is a value, also for the key whose value is never kept.
      {"DEFAULT_VENDOR=\nDEFAULT_MODEL=m\nYOUTUBE_API_KEY=\n", {"", "m", true}},
      {"YOUTUBE_API_KEY=AIzaSecret\nDEFAULT_VENDOR=v\nDEFAULT_MODEL=m", {"v", "m", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir() / ".env", c.content);
    EXPECT_EQ(run(parse_env_file(dir() / ".env")), c.env);
  }
  EXPECT_EQ(log_text().find("AIzaSecret"), std::string::npos);
}

TEST_F(FabricEnvFile, MissingKeysAndUnreadableFilesAreErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"DEFAULT_MODEL=m\n", "DEFAULT_VENDOR not found in .env file"},
      {"", "DEFAULT_VENDOR not found in .env file"},
      {"DEFAULT_VENDOR=v\n", "DEFAULT_MODEL not found in .env file"},
      {"# DEFAULT_VENDOR=v\nDEFAULT_MODEL=m\n", "DEFAULT_VENDOR not found in .env file"},
      // A byte-order mark belongs to the first key.
      {"\xEF\xBB\xBF"
       "DEFAULT_VENDOR=v\nDEFAULT_MODEL=m\n",
       "DEFAULT_VENDOR not found in .env file"},
      {"DEFAULT_VENDOR=v\xff\nDEFAULT_MODEL=m\n",
       "invalid data: stream did not contain valid UTF-8"},
  };
  for (const auto& [content, error] : cases) {
    write_file(dir() / ".env", content);
    EXPECT_EQ(error_of(parse_env_file(dir() / ".env")), error) << content;
  }
  const std::string missing = error_of(parse_env_file(dir() / "nothing"));
  EXPECT_TRUE(missing.starts_with("Failed to read \"")) << missing;
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
}

TEST(FabricConfigPath, HomeOrTheWorkingDirectory) {
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(config_path(), "/home/someone/.config/fabric/.env");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(config_path(), "./.config/fabric/.env");
  ::unsetenv("HOME");
  EXPECT_EQ(config_path(), "./.config/fabric/.env");
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace sorvanel::testing
