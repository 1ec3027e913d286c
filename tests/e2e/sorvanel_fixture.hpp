#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/child_process.hpp"
#include "e2e/fake_telegram_thread.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel::testing {

// The accounts of the fake Telegram every test starts with.
inline constexpr std::int64_t kAlice = 1001;  // username "alice", home DC 2, four dialogs
inline constexpr std::int64_t kBob = 1002;    // no username, home DC 1, password "secret"
inline constexpr std::int64_t kCarol = 1003;
// Two of Alice's chats the tests post into: her private chat with Carol and a basic group.
inline const fake_dc::FakePeer carol{fake_dc::FakeChatKind::user, kCarol};
inline const fake_dc::FakePeer friends{fake_dc::FakeChatKind::group, 50};

// Runs the real program in a fresh directory: <root>/work is its working directory (its
// ./data lands there) and <root> is the parent, where a test may put a .env file. <root> is
// also HOME, where Fabric's configuration is; every test starts with Fabric configured and
// the stand-in script cached as its executable. The program talks to a fake Telegram; unless
// a test says otherwise it finds a session signed in as Alice, as an earlier run would have
// left it.
class SorvanelTest : public ::testing::Test {
 protected:
  SorvanelTest();

  const std::filesystem::path& root() const { return temp_.path(); }
  const std::filesystem::path& work_dir() const { return work_; }
  std::filesystem::path data_file() const { return work_ / "data" / "sorvanel.json"; }
  std::filesystem::path fabric_config() const { return root() / ".config" / "fabric" / ".env"; }

  // Fabric's configuration and the cached stand-in executable, as after a first run.
  void install_configured_fabric();
  std::filesystem::path session_file() const { return work_ / "data" / "sorvanel.session"; }
  FakeTelegramThread& telegram() { return telegram_; }

  // Starts the program with the minimal environment plus `env`, `stdin_data` on its input.
  // The self-update check is off unless `env` sets SORVANEL_SELF_UPDATE.
  std::unique_ptr<ChildProcess> start(const std::map<std::string, std::string>& env = {},
                                      const std::string& stdin_data = "",
                                      bool keep_stdin_open = false);
  // The environment start() gives the program before `env`: the minimal one, the self-update
  // check off, the fake Telegram's addresses and keys; it also puts the session in place.
  std::map<std::string, std::string> program_environment();
  // Whether start() puts a signed-in session in place when there is no session file.
  bool signed_in_session = true;

  // The environment of a first run that needs no questions.
  static std::map<std::string, std::string> credentials_env();

  // Waits until the program is in its main wait, interrupts it and expects the graceful end:
  // status 0 and the "Got SIGINT" line.
  void interrupt_and_expect_clean_exit(ChildProcess& child);

 private:
  TempDir temp_;
  std::filesystem::path work_;
  FakeTelegramThread telegram_;
};

// Whether each of `texts` stands in `out`, one after the other in this order; the failure names
// the first text missing or out of order, and shows `out`.
::testing::AssertionResult appear_in_order(const std::string& out,
                                           const std::vector<std::string>& texts);

}  // namespace sorvanel::testing
