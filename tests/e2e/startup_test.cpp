// The program as a whole: start-up, the data file, the main wait and the interrupt.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "e2e/sorvanel_fixture.hpp"
#include "e2e/terminal.hpp"

namespace sorvanel::testing {
namespace {

const std::regex log_line(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (ERROR|WARN |INFO |DEBUG|TRACE) \[[a-z_:]+\] .*)");

using StartupTest = SorvanelTest;

TEST_F(StartupTest, FirstRunFromEnvironmentWritesTheRecordAndAsksNothing) {
  auto env = credentials_env();
  env["CHAT_IDS"] = " 11 ,-1001234567890,\t42";
  env["WHISPER_MODEL"] = "medium";
  env["WHISPER_LANGUAGE"] = " DE ";
  auto child = start(env);
  interrupt_and_expect_clean_exit(*child);

  EXPECT_EQ(
      read_file(data_file()),
      R"({"api_id":12345,"api_hash":"0123456789abcdef","chat_ids":[11,-1001234567890,42,1001],)"
      R"("whisper_model":"medium","transcript_language":"de"})");
  EXPECT_EQ(file_mode(data_file()), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(work_dir() / "data" / "cache"));

  const std::string out = child->stdout_text();
  EXPECT_EQ(out.find("Telegram api_"), std::string::npos) << "no question may be asked";
  EXPECT_NE(out.find("INFO  [sorvanel::db] Create Telegram Application Credentials: \n"),
            std::string::npos);
  EXPECT_NE(out.find("INFO  [sorvanel::db] https://core.telegram.org/api/obtaining_api_id\n"),
            std::string::npos);
  EXPECT_NE(out.find("INFO  [sorvanel] Starting sorvanel with 12345 ****************\n"),
            std::string::npos);
}

TEST_F(StartupTest, OutputIsTheBannerThenLogLinesInTheLayout) {
  auto child = start(credentials_env());
  interrupt_and_expect_clean_exit(*child);

  const auto& lines = child->stdout_lines();
  ASSERT_GE(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Sorvanel v0.5.0 running on " SORVANEL_TARGET_TRIPLE
                      " - Compiled on " SORVANEL_TARGET_TRIPLE ".");
  // The messages in their order, after the layout's prefix. Fabric's output is logged as it
  // came, so its own line break ends the record with an empty line.
  std::vector<std::string> messages;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() && lines[i - 1].find("Fabric command output: ") != std::string::npos) {
      messages.push_back("");
      continue;
    }
    EXPECT_TRUE(std::regex_match(lines[i], log_line)) << "line " << i << ": " << lines[i];
    messages.push_back(lines[i].substr(25));
  }
  const std::string fabric = "INFO  [sorvanel::handlers::fabric] ";
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "INFO  [sorvanel::db] Create Telegram Application Credentials: ",
                          "INFO  [sorvanel::db] https://core.telegram.org/api/obtaining_api_id",
                          "INFO  [sorvanel] db created: \"./data/sorvanel.json\" (watched "
                          "chats: 0, Whisper model: BaseEn)",
                          "INFO  [sorvanel] Starting sorvanel with 12345 ****************",
                          "INFO  [sorvanel::telegram_client] Connecting to Telegram...",
                          "INFO  [sorvanel::telegram_client] Loaded our saved session",
                          "INFO  [sorvanel::telegram_client] Telegram Connected!",
                          fabric + "Found .env file at \"" + fabric_config().string() + "\"",
                          fabric + "Using cached binary at \"./data/fabric-linux-amd64\"",
                          fabric + "Executing fabric command with args: [\"--updatepatterns\"]",
                          fabric + "Fabric command output: Patterns updated",
                          "",
                          "INFO  [sorvanel] alice (1001) has 4 chats",
                          "INFO  [sorvanel]       1003 - Carol",
                          "INFO  [sorvanel]       1001 - Alice",
                          "INFO  [sorvanel] Found ME chat - 1001",
                          "INFO  [sorvanel]         50 - Friends",
                          "INFO  [sorvanel] 1234567890123 - News",
                          "INFO  [sorvanel] Ready: serving 1 watched chats as alice",
                          "INFO  [sorvanel] Got SIGINT; quitting early gracefully",
                          "INFO  [sorvanel] Saving Session",
                          "INFO  [sorvanel] Saved our session",
                      }));
  EXPECT_EQ(child->stderr_text(), "");
}

// A new account's Saved Messages has no message, so it is no dialog yet: the greeting is
// sent there all the same (which makes the dialog), and the start ends with "Ready".
TEST_F(StartupTest, AccountWithoutSavedMessagesIsGreetedThenReady) {
  telegram().write_signed_in_session(session_file(), kCarol);
  auto child = start(credentials_env());
  ASSERT_TRUE(child->wait_for_line("Ready: serving 1 watched chats as carol"))
      << child->stdout_text();
  ASSERT_TRUE(child->wait_until_catching(SIGINT)) << child->stderr_text();
  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();

  const std::string out = child->stdout_text();
  const std::vector<std::string> in_order = {
      "INFO  [sorvanel] carol (1003) has 0 chats\n",
      "INFO  [sorvanel] Saved Messages is not among the dialogs yet; the greeting creates it - "
      "1003\n",
      "INFO  [sorvanel] Ready: serving 1 watched chats as carol\n",
  };
  ASSERT_TRUE(appear_in_order(out, in_order));
  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer, (fake_dc::FakePeer{fake_dc::FakeChatKind::user, kCarol}));
  EXPECT_EQ(sent[0].text, "Hello carol, I am here to serve.  `/help` to get started.");
  EXPECT_EQ(
      read_file(data_file()),
      R"({"api_id":12345,"api_hash":"0123456789abcdef","chat_ids":[1003],"whisper_model":"BaseEn","transcript_language":"english"})");
}

TEST_F(StartupTest, ForcedColourPaintsTheLevelWordOnly) {
  auto env = credentials_env();
  env["CLICOLOR_FORCE"] = "1";
  env["NO_COLOR"] = "1";  // forcing wins over this
  auto child = start(env);
  interrupt_and_expect_clean_exit(*child);
  EXPECT_NE(child->stdout_text().find("Z \x1b[36mINFO \x1b[0m [sorvanel] db created: "),
            std::string::npos)
      << child->stdout_text();
}

TEST_F(StartupTest, FirstRunAsksForTheCredentialsOnTheConsole) {
  // The api_id answer comes with blanks and a carriage return; only the ends are trimmed.
  auto child = start({}, "  4242 \r\nmy hash\n");
  interrupt_and_expect_clean_exit(*child);
  EXPECT_EQ(
      read_file(data_file()),
      R"({"api_id":4242,"api_hash":"my hash","chat_ids":[1001],"whisper_model":"BaseEn","transcript_language":"english"})");
  EXPECT_EQ(file_mode(data_file()), 0600u);
  // The questions stand on the line without a line break; the next output follows them.
  EXPECT_NE(child->stdout_text().find("\nTelegram api_id: Telegram api_hash: "), std::string::npos)
      << child->stdout_text();
}

// On a terminal an api_id that is no number is asked for again, after a line that says why. The
// api_hash, a credential, is typed without echo, also when typed the moment the question shows:
// it stays off the screen and out of the scrollback, and the next output starts on a line of
// its own.
TEST_F(StartupTest, FirstRunOnATerminalAsksAgainAndHidesTheApiHash) {
  Terminal terminal(SORVANEL_BINARY, work_dir(), program_environment());
  ASSERT_TRUE(terminal.read_until("Telegram api_id: ")) << terminal.screen();
  terminal.type("42x\r");
  ASSERT_TRUE(
      terminal.read_until("Telegram api_id: 42x\r\nInvalid Telegram api_id \"42x\": "
                          "invalid digit found in string\r\nTelegram api_id: "))
      << terminal.screen();
  terminal.type("4242\r");
  ASSERT_TRUE(terminal.read_until("Telegram api_id: 4242\r\nTelegram api_hash: "))
      << terminal.screen();
  terminal.type("0123456789abcdef\r");
  ASSERT_TRUE(terminal.read_until("Telegram api_hash: \r\n")) << terminal.screen();
  ASSERT_TRUE(terminal.read_until("Starting sorvanel with 4242 ****************"))
      << terminal.screen();
  EXPECT_EQ(terminal.interrupt(), 0) << terminal.screen();
  EXPECT_EQ(terminal.screen().find("0123456789abcdef"), std::string::npos) << terminal.screen();
  EXPECT_NE(read_file(data_file()).find(R"("api_hash":"0123456789abcdef")"), std::string::npos);
}

TEST_F(StartupTest, FirstRunFailuresStopWithTheirMessage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string stdin_data;
    std::string error;
  };
  const std::vector<Case> cases = {
      // An empty answer is no number.
      {{}, "\n", "Error: Invalid Telegram api_id \"\": cannot parse integer from empty string\n"},
      // The environment's value is used as it is, blanks included.
      {{{"TELEGRAM_API_ID", "12 "}, {"TELEGRAM_API_HASH", "h"}},
       "",
       "Error: Invalid Telegram api_id \"12 \": invalid digit found in string\n"},
      {{{"TELEGRAM_API_ID", "99999999999"}, {"TELEGRAM_API_HASH", "h"}},
       "",
       "Error: Invalid Telegram api_id \"99999999999\": number too large to fit in target type\n"},
      {{{"TELEGRAM_API_ID", "1"}, {"TELEGRAM_API_HASH", "h"}, {"CHAT_IDS", "1,2,"}},
       "",
       "Error: Invalid chat id \"\" in CHAT_IDS: cannot parse integer from empty string\n"},
      {{},
       "1\n\xff\n",
       "Error: Unable to continue without a Telegram api_hash. invalid data: stream did not "
       "contain valid UTF-8\n"},
      {{{"TELEGRAM_API_ID", "1"}, {"TELEGRAM_API_HASH", "h"}, {"WHISPER_LANGUAGE", "klingon"}},
       "",
       "Error: Invalid WHISPER_LANGUAGE: the transcript language \"klingon\" is unknown; accepted "
       "values: english, original, en, zh, de, es, ru, ko, fr, ja, pt, tr, pl, ca, nl, ar, sv, it, "
       "id, hi, fi, vi, he, uk, el, ms, cs, ro, da, hu, ta, no, th, ur, hr, bg, lt, la, mi, ml, "
       "cy, sk, te, fa, lv, bn, sr, az, sl, kn, et, mk, br, eu, is, hy, ne, mn, bs, kk, sq, sw, "
       "gl, mr, pa, si, km, sn, yo, so, af, oc, ka, be, tg, sd, gu, am, yi, lo, uz, fo, ht, ps, "
       "tk, nn, mt, sa, lb, my, bo, tl, mg, as, tt, haw, ln, ha, ba, jw, su, yue\n"},
      {{{"TELEGRAM_API_ID", "1"}, {"TELEGRAM_API_HASH", "h"}, {"SORVANEL_SELF_UPDATE", "maybe"}},
       "",
       "Error: SORVANEL_SELF_UPDATE must be \"on\" or \"off\", not \"maybe\"\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(work_dir() / "data");
    auto child = start(c.env, c.stdin_data);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << c.error;
    EXPECT_EQ(child->stderr_text(), c.error);
    EXPECT_EQ(child->stdout_text().find("Starting sorvanel"), std::string::npos);
  }
}

TEST_F(StartupTest, MessyDataFileIsRewrittenCompact) {
  std::filesystem::create_directories(work_dir() / "data");
  write_file(data_file(),
             "{\n  \"whisper_model\" : \"small\",\n  \"extra\": [1, {\"a\": 2, \"a\": 3}],\n"
             "  \"chat_ids\": [ -100123 , 5, 5 ],\r\n\t\"api_hash\": \"h\\u00e9\\\"x\",\n"
             "  \"api_id\": -7\n}\n");
  auto child = start();
  interrupt_and_expect_clean_exit(*child);
  EXPECT_EQ(read_file(data_file()),
            "{\"api_id\":-7,\"api_hash\":\"h\xc3\xa9\\\"x\",\"chat_ids\":[-100123,5,5,1001],"
            "\"whisper_model\":\"small\",\"transcript_language\":\"english\"}");
  EXPECT_EQ(file_mode(data_file()), 0600u);
  EXPECT_EQ(child->stdout_text().find("Create Telegram"), std::string::npos);
  // What was read, before anything was added to it.
  EXPECT_NE(child->stdout_text().find("INFO  [sorvanel] db loaded: \"./data/sorvanel.json\" "
                                      "(watched chats: 3, Whisper model: small)\n"),
            std::string::npos)
      << child->stdout_text();
  // One asterisk per character of the hash, not per byte.
  EXPECT_NE(child->stdout_text().find("Starting sorvanel with -7 ****\n"), std::string::npos);
}

TEST_F(StartupTest, BrokenDataFileStopsAndIsLeftAsItIs) {
  struct Case {
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"api_id":1,"api_hash":"h","chat_ids":[})", "parse error"},
      {R"({"api_hash":"h","chat_ids":[]})", "missing field `api_id`"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[],"api_id":2})", "duplicate field `api_id`"},
      {R"({"api_id":2147483648,"api_hash":"h","chat_ids":[]})", "out of range"},
      {R"([1,"h"])", "3 to 5 values"},
      {"", "parse error"},
  };
  std::filesystem::create_directories(work_dir() / "data");
  for (const auto& c : cases) {
    write_file(data_file(), c.content);
    ::chmod(data_file().c_str(), 0640);
    auto child = start(credentials_env());
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << c.content;
    const std::string err = child->stderr_text();
    EXPECT_TRUE(err.starts_with("Error: Invalid data file \"./data/sorvanel.json\": ")) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(read_file(data_file()), c.content);
    EXPECT_EQ(file_mode(data_file()), 0640u);
    EXPECT_EQ(child->stdout_text().find("Create Telegram"), std::string::npos);
  }
}

TEST_F(StartupTest, DotEnvInAParentDirectoryFillsWhatTheEnvironmentLacks) {
  write_file(root() / ".env",
             "# credentials for trials\n"
             "export TELEGRAM_API_ID=777\n"
             "TELEGRAM_API_HASH=\"from file\"\n"
             "CHAT_IDS=5\n"
             "this line is broken\n"
             "WHISPER_MODEL=never-read\n");
  ::chmod((root() / ".env").c_str(), 0600);  // whatever the umask of the tests
  auto child = start({{"TELEGRAM_API_HASH", "from env"}});
  interrupt_and_expect_clean_exit(*child);
  EXPECT_EQ(
      read_file(data_file()),
      R"({"api_id":777,"api_hash":"from env","chat_ids":[5,1001],"whisper_model":"BaseEn","transcript_language":"english"})");
}

// A .env file that others could have written is refused: not read, and one WARN line names
// it and says why (the self-update check, which loads it first, stays silent about it).
TEST_F(StartupTest, DotEnvThatOthersMayWriteIsRefusedWithAWarning) {
  const auto file = root() / ".env";
  write_file(file, "CHAT_IDS=5\nWHISPER_MODEL=planted\n");
  ::chmod(file.c_str(), 0664);
  auto child = start(credentials_env());
  interrupt_and_expect_clean_exit(*child);
  EXPECT_EQ(read_file(data_file()),
            R"({"api_id":12345,"api_hash":"0123456789abcdef","chat_ids":[1001],)"
            R"("whisper_model":"BaseEn","transcript_language":"english"})");
  const std::string out = child->stdout_text();
  const std::string warning = "WARN  [sorvanel] Ignoring the .env file \"" + file.string() +
                              "\": it is writable by group or others (mode 0664)\n";
  const auto at = out.find(warning);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "logged twice";
  EXPECT_LT(at, out.find("[sorvanel] db created: "));
}

// Whatever the program writes is its user's alone, whatever the umask it was started with.
TEST_F(StartupTest, FilesWrittenAreTheUsersAlone) {
  const mode_t old = ::umask(0);  // the child inherits it
  auto child = start(credentials_env());
  ::umask(old);
  interrupt_and_expect_clean_exit(*child);
  EXPECT_EQ(file_mode(data_file()), 0600u);
  EXPECT_EQ(file_mode(session_file()), 0600u);
  EXPECT_EQ(file_mode(work_dir() / "data" / "cache"), 0700u);
}

}  // namespace
}  // namespace sorvanel::testing
