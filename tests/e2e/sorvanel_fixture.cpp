#include "e2e/sorvanel_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>

#include "support/fabric_release.hpp"

namespace sorvanel::testing {

SorvanelTest::SorvanelTest() : work_(temp_.path() / "work") {
  std::filesystem::create_directories(work_);
  telegram_.call([](fake_dc::FakeTelegram& t) {
    using fake_dc::FakeChatKind;
    t.add_user({kAlice, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
    t.add_user({kBob, 0, "Bob", "", std::nullopt, "+200", 1, "secret", "pet"});
    t.add_user({kCarol, 0, "Carol", "", "carol", "+300", 2, std::nullopt, std::nullopt});
    t.add_group({50, 0, "Friends", false, false});
    t.add_group({1234567890123, 0, "News", true, false});
    t.add_message(kAlice, {FakeChatKind::channel, 1234567890123}, 0, "headline");
    t.add_message(kAlice, {FakeChatKind::group, 50}, kCarol, "hi all");
    t.add_message(kAlice, {FakeChatKind::user, kAlice}, kAlice, "note to self");
    t.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "hello Alice");
    t.add_message(kBob, {FakeChatKind::user, kCarol}, kCarol, "hello Bob");
    t.add_message(kBob, {FakeChatKind::user, kBob}, kBob, "bob's notes");
  });
  install_configured_fabric();
}

void SorvanelTest::install_configured_fabric() {
  std::filesystem::create_directories(fabric_config().parent_path());
  write_file(fabric_config(), "DEFAULT_VENDOR=OpenAI\nDEFAULT_MODEL=gpt-4o\n");
  const auto executable = work_ / "data" / "fabric-linux-amd64";
  std::filesystem::create_directories(executable.parent_path());
  write_file(executable, fabric_standin());
  ::chmod(executable.c_str(), 0755);
}

std::map<std::string, std::string> SorvanelTest::program_environment() {
  if (signed_in_session && !std::filesystem::exists(session_file())) {
    telegram_.write_signed_in_session(session_file(), kAlice);
  }
  auto env = ChildProcess::minimal_environment(root());
  // No test reaches the real code host; the self-update tests switch the check back on and
  // point it at a local server.
  env["SORVANEL_SELF_UPDATE"] = "off";
  // Nor the real model host for the voice activity model: the tests of voice activity serve
  // the generated one and switch it on.
  env["SORVANEL_WHISPER_VAD"] = "off";
  for (const auto& [k, v] : telegram_.environment(root())) env[k] = v;
  return env;
}

std::unique_ptr<ChildProcess> SorvanelTest::start(const std::map<std::string, std::string>& env,
                                                  const std::string& stdin_data,
                                                  bool keep_stdin_open) {
  ChildProcess::Options options;
  options.binary = SORVANEL_BINARY;
  options.working_dir = work_;
  options.env = program_environment();
  for (const auto& [k, v] : env) options.env[k] = v;
  options.stdin_data = stdin_data;
  options.keep_stdin_open = keep_stdin_open;
  return std::make_unique<ChildProcess>(options);
}

std::map<std::string, std::string> SorvanelTest::credentials_env() {
  return {{"TELEGRAM_API_ID", "12345"}, {"TELEGRAM_API_HASH", "0123456789abcdef"}};
}

void SorvanelTest::interrupt_and_expect_clean_exit(ChildProcess& child) {
  ASSERT_TRUE(child.wait_for_line("Starting sorvanel with"))
      << child.stdout_text() << child.stderr_text();
  ASSERT_TRUE(child.wait_until_catching(SIGINT)) << child.stderr_text();
  child.send_signal(SIGINT);
  const auto status = child.wait();
  ASSERT_TRUE(status) << "the program did not end after SIGINT";
  EXPECT_TRUE(status->exited_with(0)) << child.stderr_text();
  EXPECT_NE(child.stdout_text().find("[sorvanel] Got SIGINT; quitting early gracefully\n"),
            std::string::npos)
      << child.stdout_text();
}

::testing::AssertionResult appear_in_order(const std::string& out,
                                           const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    const std::size_t found = out.find(text, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: " << text << "\n" << out;
    }
    at = found + text.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sorvanel::testing
