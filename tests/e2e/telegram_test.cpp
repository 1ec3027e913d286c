// The program against the fake Telegram, as a person runs it: the first sign-in on the
// console, the saved session, the dialog survey and the greeting, both ways to shut down,
// flood waits and dropped connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "e2e/terminal.hpp"
#include "mtproto/storage/session_file.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace sorvanel::testing {
namespace {

using TelegramTest = SorvanelTest;

const std::string kAliceGreeting = "Hello alice, I am here to serve.  `/help` to get started.";

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fake_dc::SentRecord> sent(FakeTelegramThread& telegram) {
  return telegram.call([](fake_dc::FakeTelegram& t) { return t.sent(); });
}

int log_outs(FakeTelegramThread& telegram) {
  return telegram.call([](fake_dc::FakeTelegram& t) { return t.log_outs(); });
}

// The index of the first line containing `needle`, or -1.
long line_of(const ChildProcess& child, const std::string& needle) {
  const auto& lines = child.stdout_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

TEST_F(TelegramTest, FirstSignInWithCodeAndPasswordOnAnotherDc) {
  signed_in_session = false;
  // Bob lives on data centre 1 and has a password; it is typed with blanks around it.
  auto child = start(credentials_env(), "+200\n12345\n  secret  \n");
  interrupt_and_expect_clean_exit(*child);
  const std::string out = child->stdout_text();
  EXPECT_NE(out.find("Signing in...\nEnter your phone number (international format): "
                     "Enter the code you received: Enter the password (hint pet): "),
            std::string::npos)
      << out;
  // There was no session file: the one just made holds nothing to load.
  EXPECT_GE(line_of(*child, "INFO  [sorvanel::telegram_client] Created a new session"), 0) << out;
  EXPECT_EQ(line_of(*child, "Loaded our saved session"), -1);
  EXPECT_GE(line_of(*child, "INFO  [sorvanel::telegram_client] Signed in!"), 0) << out;
  EXPECT_GE(line_of(*child, "INFO  [sorvanel::telegram_client] Saved our session"), 0);
  // No username: the survey and the greeting use the first name.
  EXPECT_GE(line_of(*child, "INFO  [sorvanel] Bob (1002) has 2 chats"), 0) << out;
  const auto greetings = sent(telegram());
  ASSERT_EQ(greetings.size(), 1u);
  EXPECT_EQ(greetings[0].text, "Hello Bob, I am here to serve.  `/help` to get started.");
  EXPECT_EQ(greetings[0].peer.id, kBob);
  EXPECT_EQ(log_outs(telegram()), 1);

  // The session file: the key of the home data centre and the user record.
  const auto bytes = read_bytes(session_file());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0xCE, 0xB8, 0x3E, 0xA7}));
  EXPECT_EQ(bytes[4], 3u);  // user record and update state
  const mtproto::storage::SessionData data = mtproto::storage::load_from_bytes(bytes);
  ASSERT_TRUE(data.user);
  EXPECT_EQ(data.user->user_id, kBob);
  EXPECT_EQ(data.user->dc_id, 1);
  EXPECT_FALSE(data.user->bot);
  bool home_key = false;
  for (const auto& dc : data.dcs) home_key = home_key || (dc.id == 1 && dc.auth_key);
  EXPECT_TRUE(home_key);
  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGINT signed the account out: the next start asks again, from the phone number on.
  auto again = start(credentials_env(), "+200\n12345\nsecret\n");
  interrupt_and_expect_clean_exit(*again);
  EXPECT_NE(again->stdout_text().find("Signing in..."), std::string::npos);
  EXPECT_GE(line_of(*again, "INFO  [sorvanel::telegram_client] Loaded our saved session"), 0);
}

// Started where nobody can answer (a service, a closed input), the first question that needs an
// answer ends the start-up at once with what to do, and no empty answer goes to Telegram.
TEST_F(TelegramTest, NoConsoleToAskOnEndsTheStartAndSendsNoEmptyAnswer) {
  signed_in_session = false;
  struct Case {
    std::map<std::string, std::string> env;
    std::string input;
    std::string question;    // the last one asked
    std::uint32_t not_sent;  // the request that the empty answer would have gone in
  };
  namespace api = mtproto::tl::api;
  const std::vector<Case> cases = {
      {{}, "", "Telegram api_id: ", api::auth_sendCode::ID},
      {{{"TELEGRAM_API_ID", "12345"}}, "", "Telegram api_hash: ", api::auth_sendCode::ID},
      {credentials_env(), "",
       "Enter your phone number (international format): ", api::auth_sendCode::ID},
      {credentials_env(), "+100\n", "Enter the code you received: ", api::auth_signIn::ID},
      {credentials_env(), "+200\n12345\n",
       "Enter the password (hint pet): ", api::auth_checkPassword::ID},
  };
  // How often any data centre has received `request` so far.
  auto received = [this](std::uint32_t request) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      long n = 0;
      for (int dc = 1; dc <= t.dc_count(); ++dc) {
        const auto& requests = t.dc(dc).records().requests;
        n += std::count(requests.begin(), requests.end(), request);
      }
      return n;
    });
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(work_dir() / "data");
    const long before = received(c.not_sent);
    auto child = start(c.env, c.input);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << c.question;
    EXPECT_EQ(child->stderr_text(),
              "Error: not signed in yet, and there is no console to ask on: run the first "
              "sign-in on a console (README, \"One account\")\n");
    ASSERT_FALSE(child->stdout_lines().empty());
    EXPECT_TRUE(child->stdout_lines().back().ends_with(c.question)) << child->stdout_text();
    EXPECT_EQ(received(c.not_sent), before) << c.question;
  }
}

// Started with standard input or output closed altogether, the program must not take the first
// file it opens (its lock, its data file) for that stream: its questions would read that file,
// its log would be written into it. It ends as it does at the end of its input.
TEST_F(TelegramTest, ClosedStandardStreamsAreNoFilesOfTheProgram) {
  signed_in_session = false;
  for (const bool stdout_closed : {false, true}) {
    std::filesystem::remove_all(work_dir() / "data");
    ChildProcess::Options options;
    options.binary = SORVANEL_BINARY;
    options.working_dir = work_dir();
    options.env = program_environment();
    options.without_stdin = true;
    options.without_stdout = stdout_closed;
    ChildProcess child(options);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << child.stdout_text();
    EXPECT_EQ(child.stderr_text(),
              "Error: not signed in yet, and there is no console to ask on: run the first "
              "sign-in on a console (README, \"One account\")\n");
    for (const auto& entry : std::filesystem::directory_iterator(work_dir() / "data")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path());
      const std::string bytes{std::istreambuf_iterator<char>(file), {}};
      EXPECT_EQ(bytes.find("INFO  ["), std::string::npos) << entry.path() << ": " << bytes;
    }
  }
}

// A typo in the first sign-in at a console is asked for again after a line that says why, at
// most three times more: a wrong code for the same code request, an expired code with a new
// one, a wrong password with a fresh exchange. Nothing empty goes to Telegram.
TEST_F(TelegramTest, SignInTyposAreAskedForAgainOnTheConsole) {
  signed_in_session = false;
  const std::string phone = "Enter your phone number (international format): ";
  const std::string code = "Enter the code you received: ";
  const std::string password = "Enter the password (hint pet): ";
  const std::string wrong_code =
      "That is not the code Telegram sent (PHONE_CODE_INVALID): type it again\r\n";
  struct Step {
    std::string shown;  // typed once this shows
    std::string keys;
    bool expire_codes = false;  // the codes sent expire just before
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string end;  // shown at last
    int status;
    int codes_sent;
  };
  const std::vector<Case> cases = {
      {"a wrong code",
       {{phone, "+100\r"}, {code, "11111\r"}, {"11111\r\n" + wrong_code + code, "12345\r"}},
       "Signed in!",
       0,
       1},
      {"empty answers",
       {{phone, "\r"},
        {"\r\nA phone number is needed, in international format: + and the country code "
         "first\r\n" +
             phone,
         "+100\r"},
        {code, " \r"},
        {"The code is needed: the one Telegram has just sent you\r\n" + code, "12345\r"}},
       "Signed in!",
       0,
       1},
      {"a wrong password",
       {{phone, "+200\r"},
        {code, "12345\r"},
        {password, "wrong\r"},
        {password + "\r\nThat password is wrong (PASSWORD_HASH_INVALID): type it again\r\n" +
             password,
         "secret\r"}},
       "Signed in!",
       0,
       1},
      {"an expired code",
       {{phone, "+100\r"},
        {code, "12345\r", true},
        {"The code has expired (PHONE_CODE_EXPIRED): Telegram sends a new one\r\n" + code,
         "12345\r"}},
       "Signed in!",
       0,
       2},
      {"four wrong codes",
       {{phone, "+100\r"},
        {code, "11111\r"},
        {"11111\r\n" + wrong_code + code, "22222\r"},
        {"22222\r\n" + wrong_code + code, "33333\r"},
        {"33333\r\n" + wrong_code + code, "44444\r"}},
       "44444\r\nError: Telegram refused the request: PHONE_CODE_INVALID (code 400)\r\n",
       1,
       1},
  };
  auto codes_sent = [this] {
    return telegram().call([](fake_dc::FakeTelegram& t) { return t.codes_sent(); });
  };
  for (const auto& c : cases) {
    std::filesystem::remove(session_file());
    const int codes_before = codes_sent();
    auto env = program_environment();
    for (const auto& [k, v] : credentials_env()) env[k] = v;
    Terminal terminal(SORVANEL_BINARY, work_dir(), env);
    for (const auto& step : c.steps) {
      ASSERT_TRUE(terminal.read_until(step.shown)) << c.name << "\n" << terminal.screen();
      if (step.expire_codes) {
        telegram().call([](fake_dc::FakeTelegram& t) { t.expire_login_codes(); });
      }
      terminal.type(step.keys);
    }
    ASSERT_TRUE(terminal.read_until(c.end)) << c.name << "\n" << terminal.screen();
    EXPECT_EQ(c.status == 0 ? terminal.interrupt() : terminal.wait(), c.status) << c.name;
    EXPECT_EQ(codes_sent() - codes_before, c.codes_sent) << c.name;
    EXPECT_EQ(terminal.screen().find("secret"), std::string::npos) << c.name;
  }
}

TEST_F(TelegramTest, SavedSessionAsksNothingAndTheOwnChatIsAddedOnce) {
  auto env = credentials_env();
  auto child = start(env);
  interrupt_and_expect_clean_exit(*child);
  EXPECT_EQ(child->stdout_text().find("Signing in..."), std::string::npos);
  EXPECT_EQ(line_of(*child, "Signed in!"), -1);
  EXPECT_EQ(read_file(data_file()),
            R"({"api_id":12345,"api_hash":"0123456789abcdef","chat_ids":[1001],)"
            R"("whisper_model":"BaseEn","transcript_language":"english"})");

  // The next run signs in again (the interrupt signed out) and greets again, but the own
  // chat stays listed once.
  auto second = start(env, "+100\n12345\n");
  interrupt_and_expect_clean_exit(*second);
  EXPECT_EQ(read_file(data_file()),
            R"({"api_id":12345,"api_hash":"0123456789abcdef","chat_ids":[1001],)"
            R"("whisper_model":"BaseEn","transcript_language":"english"})");
  const auto greetings = sent(telegram());
  ASSERT_EQ(greetings.size(), 2u);
  for (const auto& g : greetings) {
    EXPECT_EQ(g.text, kAliceGreeting);
    EXPECT_EQ(g.peer.id, kAlice);
    EXPECT_FALSE(g.reply_to);
  }
}

TEST_F(TelegramTest, SessionFileDeletedMeanwhile) {
  auto child = start(credentials_env());
  ASSERT_TRUE(child->wait_until_catching(SIGINT));
  std::filesystem::remove(session_file());
  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
  const long note = line_of(*child, "ERROR [sorvanel] NOTE: failed to save the sessio ");
  EXPECT_GE(note, 0) << child->stdout_text();
  EXPECT_GT(note, line_of(*child, "INFO  [sorvanel] Saving Session"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(log_outs(telegram()), 1);
}

TEST_F(TelegramTest, SaveFailingAfterSignInSignsOutAfterTheSurvey) {
  signed_in_session = false;
  auto child = start(credentials_env(), "", true);
  ASSERT_TRUE(child->wait_for_line("Telegram Connected!")) << child->stdout_text();
  std::filesystem::remove(session_file());
  child->write_stdin("+100\n12345\n");
  child->close_stdin();
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  const std::string out = child->stdout_text();
  EXPECT_NE(out.find("NOTE: failed to save the session, will sign out when done: "),
            std::string::npos)
      << out;
  EXPECT_GE(line_of(*child, "alice (1001) has 4 chats"), 0);
  EXPECT_EQ(sent(telegram()).size(), 1u);
  EXPECT_EQ(log_outs(telegram()), 1);
  EXPECT_EQ(out.find("Got SIGINT"), std::string::npos);
}

TEST_F(TelegramTest, FloodWaitOfFiveSecondsIsSleptAndRetried) {
  telegram().call([](fake_dc::FakeTelegram& t) {
    t.flood_wait_once(mtproto::tl::api::messages_getDialogs::ID, 5);
  });
  auto child = start(credentials_env());
  ASSERT_TRUE(child->wait_until_catching(SIGINT, 20s)) << child->stdout_text();
  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
  const long slept = line_of(*child,
                             "INFO  [mtproto::client] Sleeping on FLOOD_WAIT for 5 s before "
                             "sending messages.getDialogs again");
  EXPECT_GE(slept, 0) << child->stdout_text();
  EXPECT_GT(line_of(*child, "alice (1001) has 4 chats"), slept);
}

TEST_F(TelegramTest, DroppedConnectionIsRecovered) {
  auto child = start(credentials_env());
  ASSERT_TRUE(child->wait_until_catching(SIGINT));
  telegram().call([](fake_dc::FakeTelegram& t) { t.drop_connections(); });
  ASSERT_TRUE(child->wait_for_line("Reconnected to data centre 2")) << child->stdout_text();
  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_EQ(log_outs(telegram()), 1);  // the log-out went over the new connection
}

// Waits until `done` holds for the fake's records, at most `limit`.
bool eventually(FakeTelegramThread& telegram,
                const std::function<bool(fake_dc::FakeTelegram&)>& done,
                std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (telegram.call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Alice writes `text` to Carol; the push reaches whatever connection is open (none in an
// outage). Returns the message id.
std::int32_t alice_writes(FakeTelegramThread& telegram, const std::string& text) {
  return telegram.call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t id = t.add_message(kAlice, carol, kAlice, text);
    t.push_message(kAlice, id);
    return id;
  });
}

bool answered_with_help(fake_dc::FakeTelegram& t, std::int32_t id) {
  for (const auto& edit : t.edits()) {
    if (edit.id == id && edit.text.starts_with("Getting started:\n")) return true;
  }
  return false;
}

TEST_F(TelegramTest, CommandsWrittenDuringOutagesAreAnsweredOnceTheLinkIsBack) {
  auto child = start(credentials_env());
  ASSERT_TRUE(child->wait_until_catching(SIGINT));
  for (const auto outage : {3s, 40s}) {
    telegram().call([](fake_dc::FakeTelegram& t) {
      t.refuse_connections(true);
      t.drop_connections();
    });
    const std::int32_t help = alice_writes(telegram(), "/help");
    std::this_thread::sleep_for(outage);
    telegram().call([](fake_dc::FakeTelegram& t) { t.refuse_connections(false); });
    EXPECT_TRUE(eventually(
        telegram(), [&](fake_dc::FakeTelegram& t) { return answered_with_help(t, help); }, 90s))
        << outage.count() << " s\n"
        << child->stdout_text();
  }
  child->send_signal(SIGINT);
  const auto status = child->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  // The long outage outlasted the first retries, and nothing gave up.
  EXPECT_GE(line_of(*child, "WARN  [mtproto::client] Reconnection attempt 6 to data centre 2"), 0)
      << child->stdout_text();
  EXPECT_EQ(line_of(*child, "Gave up"), -1);
  EXPECT_EQ(line_of(*child, "Error during update handling"), -1);
  EXPECT_GE(line_of(*child, "Got SIGINT; quitting early gracefully"), 0);
}

TEST_F(TelegramTest, SigtermKeepsTheSessionAndTheNextStartAnswersWhatCameMeanwhile) {
  auto child = start(credentials_env());
  ASSERT_TRUE(child->wait_until_catching(SIGTERM));
  child->send_signal(SIGTERM);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  const long got = line_of(*child, "INFO  [sorvanel] Got SIGTERM; saving the session");
  EXPECT_GE(got, 0) << child->stdout_text();
  EXPECT_GT(line_of(*child, "INFO  [sorvanel] Saved our session"), got);
  EXPECT_EQ(log_outs(telegram()), 0);
  const auto saved = mtproto::storage::load_from_bytes(read_bytes(session_file()));
  ASSERT_TRUE(saved.update_state);

  // While the program is stopped: a command now, and one from long ago.
  const std::int32_t help = alice_writes(telegram(), "/help");
  const std::int32_t stale = telegram().call([](fake_dc::FakeTelegram& t) {
    const std::int32_t id = t.add_message(kAlice, carol, kAlice, "/ids");
    t.backdate(kAlice, id, std::chrono::hours(3));
    return id;
  });

  auto again = start(credentials_env());
  EXPECT_TRUE(eventually(telegram(), [&](fake_dc::FakeTelegram& t) {
    return answered_with_help(t, help);
  })) << again->stdout_text();
  interrupt_and_expect_clean_exit(*again);
  EXPECT_GE(line_of(*again,
                    "INFO  [mtproto::client] Caught up with what arrived while away; 1 "
                    "new messages older than 60 minutes were skipped"),
            0)
      << again->stdout_text();
  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  for (const auto& edit : edits) EXPECT_NE(edit.id, stale);
  EXPECT_EQ(line_of(*again, "Signing in..."), -1);
}

}  // namespace
}  // namespace sorvanel::testing
