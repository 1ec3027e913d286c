// What keeps the account's authorization key working while the program runs, with the real
// binary against the fake Telegram: one copy per folder (two connections with one key end it
// on Telegram's side), and no transport error forged on the path ends the run. A revoked
// authorization still does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "e2e/forging_relay.hpp"
#include "e2e/sorvanel_fixture.hpp"
#include "mtproto/storage/session_file.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;

class AccountKeyTest : public SorvanelTest {
 protected:
  std::filesystem::path lock_file() const { return work_dir() / "data" / "sorvanel.lock"; }

  // Starts the program and waits until it is in its main wait.
  std::unique_ptr<ChildProcess> start_running(std::map<std::string, std::string> env = {}) {
    for (const auto& [k, v] : credentials_env()) env[k] = v;
    auto child = start(env);
    EXPECT_TRUE(child->wait_until_catching(SIGTERM, 30s)) << child->stdout_text();
    return child;
  }

  // Alice writes `text` to Carol; the push reaches the program. Returns the message id.
  std::int32_t alice_writes(const std::string& text) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t id = t.add_message(kAlice, carol, kAlice, text);
      t.push_message(kAlice, id);
      return id;
    });
  }

  // Whether message `id` was edited into the answer of /help, within 20 s.
  bool answered_with_help(std::int32_t id) {
    for (int i = 0; i < 400; ++i) {
      const bool answered = telegram().call([id](fake_dc::FakeTelegram& t) {
        for (const auto& edit : t.edits()) {
          if (edit.id == id && edit.text.starts_with("Getting started:\n")) return true;
        }
        return false;
      });
      if (answered) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::size_t messages_sent() {
    return telegram().call([](fake_dc::FakeTelegram& t) { return t.sent().size(); });
  }

  std::vector<std::uint8_t> session_bytes() const {
    std::ifstream in(session_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The key of data centre 2 in the session file.
  std::optional<mtproto::storage::AuthKeyBytes> saved_key() const {
    for (const auto& dc : mtproto::storage::load_from_bytes(session_bytes()).dcs) {
      if (dc.id == 2) return dc.auth_key;
    }
    return std::nullopt;
  }

  static void stop_with_sigterm(ChildProcess& child) {
    child.send_signal(SIGTERM);
    const auto status = child.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("Got SIGTERM; saving the session"), std::string::npos)
        << child.stdout_text();
  }

  static long count_lines(const ChildProcess& child, const std::string& needle) {
    long n = 0;
    for (const auto& line : child.stdout_lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(AccountKeyTest, ASecondCopyInTheSameFolderStopsAtOnceAndLeavesTheFirstAlone) {
  auto first = start_running();
  const std::string first_pid = std::to_string(first->pid());
  EXPECT_EQ(read_file(lock_file()), first_pid + "\n");
  const auto session_before = session_bytes();
  const std::string data_before = read_file(data_file());
  ASSERT_EQ(messages_sent(), 1u);  // the greeting

  auto second = start(credentials_env());
  const auto status = second->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(1));
  EXPECT_EQ(second->stderr_text(), "Error: another sorvanel is running in " +
                                       std::filesystem::canonical(work_dir()).string() + " (pid " +
                                       first_pid + ")\n");
  EXPECT_EQ(second->stdout_text(), "");  // not even the banner
  EXPECT_EQ(session_bytes(), session_before);
  EXPECT_EQ(read_file(data_file()), data_before);
  EXPECT_EQ(read_file(lock_file()), first_pid + "\n");

  // The first copy serves on, and nobody greeted a second time.
  EXPECT_TRUE(answered_with_help(alice_writes("/help"))) << first->stdout_text();
  EXPECT_EQ(messages_sent(), 1u);
  stop_with_sigterm(*first);
}

// A man in the middle cuts the connection and answers the next two fresh connections with
// -404 himself: the program makes a new key, which is not signed in, and goes back to the
// signed-in key at the first 401. Twice, the second pair waited out with the reconnection
// policy's delay.
TEST_F(AccountKeyTest, ForgedPairsOfNotFoundErrorsLeaveTheProgramOnItsSignedInKey) {
  const std::uint16_t dc2 =
      telegram().call([](fake_dc::FakeTelegram& t) { return t.dc(2).port(); });
  ForgingRelay relay(dc2);
  std::string addresses =
      telegram().call([](fake_dc::FakeTelegram& t) { return t.dc_addresses(); });
  const std::string direct = "2=127.0.0.1:" + std::to_string(dc2);
  const std::size_t at = addresses.find(direct);
  ASSERT_NE(at, std::string::npos) << addresses;
  addresses.replace(at, direct.size(), "2=127.0.0.1:" + std::to_string(relay.port()));
  auto child = start_running({{"SORVANEL_TELEGRAM_DC_ADDRESSES", addresses}});
  const auto signed_in_key = saved_key();
  ASSERT_TRUE(signed_in_key);

  for (int round = 1; round <= 2; ++round) {
    relay.cut_and_forge(2);
    ASSERT_TRUE(
        child->wait_for_line("going back to the signed-in key, which the session kept", 20s))
        << child->stdout_text();
    EXPECT_EQ(relay.forged(), 2 * round);
    EXPECT_TRUE(answered_with_help(alice_writes("/help"))) << child->stdout_text();
    EXPECT_EQ(saved_key(), signed_in_key);
  }
  stop_with_sigterm(*child);
  EXPECT_EQ(saved_key(), signed_in_key);
  EXPECT_EQ(count_lines(*child,
                        "INFO  [mtproto::client] Created a new authorization key for "
                        "data centre 2"),
            2)
      << child->stdout_text();
  EXPECT_EQ(count_lines(*child,
                        "WARN  [mtproto::client] Data centre 2 refused the new "
                        "authorization key (AUTH_KEY_UNREGISTERED)"),
            2);
  EXPECT_EQ(
      count_lines(*child, "no longer knows our authorization key; creating a new one in 2 ms"), 1);
  EXPECT_EQ(count_lines(*child, "Error during update handling"), 0);
}

// Unchanged: a 401 on the signed-in key itself (the session was terminated from another
// device) ends the run with the error, with status 0, so the service manager does not start
// it again into the same refusal. The session keeps the key.
TEST_F(AccountKeyTest, ARevokedAuthorizationStillEndsTheRun) {
  auto child = start_running();
  const auto signed_in_key = saved_key();
  telegram().call([](fake_dc::FakeTelegram& t) {
    t.revoke_authorizations(kAlice);
    t.drop_connections();  // the program asks for what it missed: refused
    return 0;
  });
  const auto status = child->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  EXPECT_NE(child->stdout_text().find(
                "ERROR [sorvanel] Error during update handling: Telegram refused the request: "
                "AUTH_KEY_UNREGISTERED (code 401)"),
            std::string::npos)
      << child->stdout_text();
  EXPECT_EQ(count_lines(*child, "going back to the signed-in key"), 0);
  EXPECT_EQ(saved_key(), signed_in_key);
}

}  // namespace
}  // namespace sorvanel::testing
