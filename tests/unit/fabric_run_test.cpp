// Runs of the Fabric executable: a script in ./data stands in for it.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <thread>
#include <variant>

#include "unit/fabric_fixture.hpp"

namespace sorvanel::testing {
namespace {

using fabric::change_default_model;
using fabric::execute_fabric_command;
using fabric::models;

using FabricRun = FabricTest;

TEST_F(FabricRun, OutputComesBackUnchangedAndIsLogged) {
  install("#!/bin/sh\nprintf 'Available models:\\n\\t[1]\\tgpt-4o\\r\\n\\n'\n");
  EXPECT_EQ(run(models(settings)), "Available models:\n\t[1]\tgpt-4o\r\n\n");
  EXPECT_EQ(log_text(),
            "info Using cached binary at \"./data/fabric-linux-amd64\"\n"
            "info Executing fabric command with args: [\"--listmodels\"]\n"
            "info Fabric command output: Available models:\n\t[1]\tgpt-4o\r\n\n\n");
}

// SORVANEL_LOG_CONTENT=off: what Fabric was given and what it answered stay out of the log,
// a failed run's error text does not; the answer itself comes back whole.
TEST_F(FabricRun, WithoutContentInTheLogOnlySizesAreLogged) {
  settings.log_content = false;
  install("#!/bin/sh\nprintf 'the secret summary'\necho 'no such pattern' >&2\nexit 3\n");
  EXPECT_EQ(run(execute_fabric_command(settings, {"-y", "someone's words", "-p", "x"})),
            "the secret summary");
  EXPECT_EQ(log_text(),
            "info Using cached binary at \"./data/fabric-linux-amd64\"\n"
            "info Executing fabric command with 4 args of 20 bytes\n"
            "error Fabric command failed with error: no such pattern\n (18 bytes of output)\n"
            "info Fabric command output: 18 bytes\n");
}

TEST_F(FabricRun, EveryArgumentArrivesWhole) {
  // One line per argument as the program received it.
  install("#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  EXPECT_EQ(run(change_default_model(settings, "gpt 4o  mini")),
            "<--changeDefaultModel>\n<gpt 4o  mini>\n");
  EXPECT_NE(log_text().find("args: [\"--changeDefaultModel\", \"gpt 4o  mini\"]\n"),
            std::string::npos);

  // Nothing is interpreted by a shell, and the log line escapes what would break it.
  clear_log();
  EXPECT_EQ(run(execute_fabric_command(settings, {"$(id)", "a;b", "\"q\"\n", ""})),
            "<$(id)>\n<a;b>\n<\"q\"\n>\n<>\n");
  EXPECT_NE(log_text().find("args: [\"$(id)\", \"a;b\", \"\\\"q\\\"\\n\", \"\"]\n"),
            std::string::npos)
      << log_text();
}

// Fabric needs none of the program's credentials and settings: they stay out of its
// environment, everything else goes in unchanged.
TEST(FabricEnvironment, WithoutTheTelegramCredentialsAndTheProgramsSettings) {
  const char* const environment[] = {
      "PATH=/usr/bin:/bin",
      "HOME=/home/user",
      "TELEGRAM_API_ID=12345",
      "TELEGRAM_API_HASH=0123456789abcdef",
      "SORVANEL_TELEGRAM_RSA_KEYS=/keys.pem",
      "SORVANEL_FABRIC_TIMEOUT=600",
      "SORVANEL_=",
      "TELEGRAM_API_IDS=kept",  // another name
      "MY_TELEGRAM_API_HASH=kept",
      "sorvanel_lower=kept",
      "OPENAI_API_KEY=sk-fabric-needs-this",
      "CHAT_IDS=5",
      "EMPTY=",
      "NO_EQUALS_SIGN",
      "TELEGRAM_API_HASH",
      nullptr,
  };
  const std::vector<std::string> kept = {
      "PATH=/usr/bin:/bin",
      "HOME=/home/user",
      "TELEGRAM_API_IDS=kept",
      "MY_TELEGRAM_API_HASH=kept",
      "sorvanel_lower=kept",
      "OPENAI_API_KEY=sk-fabric-needs-this",
      "CHAT_IDS=5",
      "EMPTY=",
      "NO_EQUALS_SIGN",
  };
  EXPECT_EQ(fabric::child_environment(environment), kept);
  const char* const none[] = {nullptr};
  EXPECT_TRUE(fabric::child_environment(none).empty());
  EXPECT_TRUE(fabric::child_environment(nullptr).empty());
}

// What a real run of Fabric sees.
TEST_F(FabricRun, TheChildSeesNoCredentialsOrSettings) {
  install("#!/bin/sh\nenv | grep -E '^(TELEGRAM_|SORVANEL_|FABRIC_TEST_)' | sort\n");
  const std::pair<const char*, const char*> set[] = {{"TELEGRAM_API_ID", "12345"},
                                                     {"TELEGRAM_API_HASH", "secret"},
                                                     {"SORVANEL_WHISPER_MODEL_DIR", "none"},
                                                     {"FABRIC_TEST_KEPT", "yes"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name);
    before.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  const std::string seen = run(execute_fabric_command(settings, {"-p", "x"}));
  for (const auto& [name, value] : before) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(seen, "FABRIC_TEST_KEPT=yes\n");
}

TEST_F(FabricRun, FailingStatusIsLoggedNotThrown) {
  struct Case {
    std::string script;
    std::string result;
    std::string error_line;  // "" when none is expected
  };
  const std::vector<Case> cases = {
      {"echo 'no vendor configured' >&2\nexit 1", "",
       "error Fabric command failed with error: no vendor configured\n \n"},
      {"echo partial\necho oops >&2\nkill -TERM $$", "partial\n",
       "error Fabric command failed with error: oops\n partial\n\n"},
      // Invalid UTF-8 in either output becomes U+FFFD.
      {"printf 'a\\377b\\342\\202'\nprintf '\\300x' >&2\nexit 2",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       "error Fabric command failed with error: \xEF\xBF\xBDx a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\n"},
      // Standard input is empty: a read sees its end at once.
      {"if read -r line; then echo \"read $line\"; else echo eof; fi", "eof\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    install("#!/bin/sh\n" + c.script + "\n");
    clear_log();
    EXPECT_EQ(run(execute_fabric_command(settings, {"-p", "summarize"})), c.result);
    const std::string log = log_text();
    if (c.error_line.empty()) {
      EXPECT_EQ(log.find("error "), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.error_line), std::string::npos) << log;
    }
    EXPECT_TRUE(log.ends_with("info Fabric command output: " + c.result + "\n")) << log;
  }
}

TEST_F(FabricRun, ExecutableThatCannotStartIsAnError) {
  const std::pair<std::string, unsigned> cases[] = {
      {"#!/bin/sh\necho hi\n", 0644},          // not executable
      {"#!/nonexistent/interpreter\n", 0755},  // its interpreter is missing
      {"", 0755},                              // no program at all
  };
  for (const auto& [script, mode] : cases) {
    install(script, mode);
    clear_log();
    const std::string error = error_of(execute_fabric_command(settings, {"--listpatterns"}));
    EXPECT_TRUE(error.starts_with("Failed to start fabric command: ")) << error;
    EXPECT_EQ(log_text().find("Fabric command output"), std::string::npos);
  }
}

// A run stopped at one of its limits wrote only the start of an answer: it fails with
// RunCutOff, so that no caller takes that start for the whole answer.
TEST_F(FabricRun, ARunCutOffAtItsLimitsFails) {
  quiet_console();  // 64 MiB of output would be logged twice
  struct Case {
    int time_limit;
    std::string script;
    std::string error;
    std::string log;  // what the log holds from the stop on
  };
  const Case cases[] = {
      {1, "echo started\nsleep 300", "Fabric command stopped after the time limit of 1 s",
       "error Fabric command stopped after the time limit of 1 s\n"
       "error Fabric command failed with error:  started\n\n"
       "info Fabric command output: started\n\n"},
      // One byte over 64 MiB, all of it written well within the time.
      {300, "echo begins\nhead -c 67108860 /dev/zero\nsleep 300",
       "Fabric command stopped after writing more than the limit of 67108864 bytes of output",
       "error Fabric command stopped after writing more than the limit of 67108864 bytes of "
       "output\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    settings.fabric_timeout_seconds = c.time_limit;
    install("#!/bin/sh\n" + c.script + "\n");
    clear_log();
    try {
      run(execute_fabric_command(settings, {"-p", "summarize", "a text"}));
      ADD_FAILURE() << "a cut-off run came back as an answer";
    } catch (const fabric::RunCutOff& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    const std::string log = log_text();
    const std::size_t stop = log.find("error Fabric command stopped");
    ASSERT_NE(stop, std::string::npos) << log.substr(0, 2000);
    if (c.log.find("output: ") != std::string::npos) {
      EXPECT_EQ(log.substr(stop), c.log);
    } else {
      EXPECT_TRUE(log.substr(stop).starts_with(c.log)) << log.substr(stop, 300);
    }
  }
}

TEST_F(FabricRun, TimeLimitKillsTheRunAndWhatItStarted) {
  // The script leaves a child of its own behind, which must die with it.
  install("#!/bin/sh\nsleep 300 &\necho $! > child.pid\necho started\nsleep 300\n");
  settings.fabric_timeout_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(execute_fabric_command(settings, {"--updatepatterns"})), fabric::RunCutOff);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  const pid_t child = std::stoi(read_file(dir() / "child.pid"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // A killed child of the script is reparented and reaped by init; until then it is a zombie.
    const std::string status_path = "/proc/" + std::to_string(child) + "/stat";
    gone = !std::filesystem::exists(status_path) ||
           read_file(status_path).find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the script's own child is still running";
}

TEST_F(FabricRun, CancelledCallerKillsTheRun) {
  // What the interrupt does to a handler that waits for Fabric: the wait is dropped.
  install("#!/bin/sh\necho $$ > run.pid\nsleep 300\n");
  auto race = [this]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(300));
    // A named list: GCC 12 cannot take a braced list into a call inside a coroutine.
    std::vector<std::string> args{"--listpatterns"};
    const auto winner = co_await (execute_fabric_command(settings, std::move(args)) ||
                                  timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(race()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const pid_t pid = std::stoi(read_file(dir() / "run.pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the Fabric run was left behind";
}

}  // namespace
}  // namespace sorvanel::testing
