// Every setting the program reads is listed in --help and in the example .env, and the example
// is a file the program's .env reader takes as it is and, its lines uncommented, as settings.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "command_line.hpp"
#include "db.hpp"
#include "dotenv.hpp"
#include "settings.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel {
namespace {

using testing::TempDir;

// What the first run reads, asking the console for whatever the environment lacks.
std::set<std::string> first_run_names() {
  TempDir dir;
  std::set<std::string> names;
  FirstRunSources sources;
  sources.env = [&](const char* name) -> std::optional<std::string> {
    names.insert(name);
    return std::nullopt;
  };
  sources.ask = [](std::string_view, bool) { return std::string("1"); };
  Database::new_(dir.path() / "data", sources);
  return names;
}

// Every variable the program reads: at the first run, at every start, and the log's colours.
std::set<std::string> every_setting() {
  std::set<std::string> names = first_run_names();
  Settings::from([&](const std::string& name) -> std::optional<std::string> {
    names.insert(name);
    return std::nullopt;
  });
  names.insert({"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"});
  return names;
}

std::string example() {
  return testing::read_file(SORVANEL_ENV_EXAMPLE);
}

TEST(SettingsListing, EverySettingIsInTheHelp) {
  const std::string help = command_line::help_text("/srv/account");
  for (const std::string& name : every_setting()) {
    // A whole word: SORVANEL_FABRIC is not found in SORVANEL_FABRIC_JOBS.
    const std::regex word("(^|[^A-Z_])" + name + "([^A-Z0-9_]|$)");
    EXPECT_TRUE(std::regex_search(help, word)) << name << " is not in --help";
  }
}

TEST(SettingsListing, TheExampleEnvHasEverySettingAndTheProgramReadsIt) {
  const std::string text = example();
  // As it is, the example sets nothing.
  EXPECT_TRUE(dotenv::parse(text).empty());

  // Each setting is a line "#NAME=value": without its "#" it is a setting of the program.
  const std::regex commented_setting("^#([A-Z][A-Z0-9_]*=)");
  std::istringstream lines(text);
  std::string uncommented;
  for (std::string line; std::getline(lines, line);) {
    uncommented += std::regex_replace(line, commented_setting, "$1") + "\n";
  }
  const dotenv::Variables variables = dotenv::parse(uncommented);
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : variables) {
    EXPECT_TRUE(values.emplace(name, value).second) << name << " is there twice";
  }
  std::set<std::string> listed;
  for (const auto& entry : values) listed.insert(entry.first);
  EXPECT_EQ(listed, every_setting());

  // The example values are accepted where the program reads them.
  EXPECT_NO_THROW(Settings::from([&](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }));
  TempDir dir;
  FirstRunSources sources;
  sources.env = [&](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  sources.ask = [](std::string_view question, bool) -> std::string {
    ADD_FAILURE() << "asked " << question;
    return "";
  };
  const Database db = Database::new_(dir.path() / "data", sources);
  EXPECT_EQ(db.data().api_id, 12345);
  EXPECT_EQ(db.data().chat_ids, (std::vector<std::int64_t>{-1001234567890, 42}));
}

}  // namespace
}  // namespace sorvanel
