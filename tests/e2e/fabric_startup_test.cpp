// Fabric at start-up: the first run downloads the executable, runs its setup on the terminal
// and updates the patterns; a hung Fabric does not hold up the start.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "e2e/terminal.hpp"
#include "support/fabric_release.hpp"

namespace sorvanel::testing {
namespace {

// The program's process below `pid` (script runs it through a shell), or -1.
pid_t program_below(pid_t pid) {
  std::vector<pid_t> queue{pid};
  const auto binary = std::filesystem::canonical(SORVANEL_BINARY);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    std::error_code ec;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(queue[i]) + "/exe", ec);
    if (!ec && exe == binary) return queue[i];
    std::ifstream children("/proc/" + std::to_string(queue[i]) + "/task/" +
                           std::to_string(queue[i]) + "/children");
    for (pid_t child; children >> child;) queue.push_back(child);
  }
  return -1;
}

bool catches_sigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:"))
      return std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1));
  }
  return false;
}

class FabricStartupTest : public SorvanelTest {
 protected:
  FabricStartupTest() {
    // A first run: no Fabric configuration and no cached executable.
    std::filesystem::remove(fabric_config());
    std::filesystem::remove(work_dir() / "data" / "fabric-linux-amd64");
    serve_fabric_release(server, fabric_standin());
  }

  std::map<std::string, std::string> env() const {
    auto env = credentials_env();
    env["SORVANEL_FABRIC_DOWNLOAD_URL"] = fabric_download_url(server);
    env["SORVANEL_FABRIC_RELEASE_API"] = fabric_release_api(server);
    env["NO_COLOR"] = "1";
    return env;
  }

  // The program with its standard streams on a terminal, as a user starts it.
  std::unique_ptr<ChildProcess> start_on_terminal() {
    ChildProcess::Options options;
    options.binary = "/usr/bin/script";
    options.args = {"--quiet", "--return", "--command", "exec " SORVANEL_BINARY, "/dev/null"};
    options.working_dir = work_dir();
    options.env = program_environment();
    for (const auto& [k, v] : env()) options.env[k] = v;
    options.keep_stdin_open = true;
    return std::make_unique<ChildProcess>(options);
  }

  // What the terminal showed, without the carriage returns it adds.
  static std::string screen(const ChildProcess& child) {
    std::string text = child.stdout_text();
    std::erase(text, '\r');
    return text;
  }

  HttpServer server;
};

TEST_F(FabricStartupTest, FirstRunDownloadsSetsUpOnTheTerminalAndUpdatesPatterns) {
  auto child = start_on_terminal();
  ASSERT_TRUE(child->wait_for_line("Welcome to the Fabric setup")) << screen(*child);
  child->write_stdin("OpenAI\n");
  child->write_stdin("gpt-4o\n");
  ASSERT_TRUE(child->wait_for_line("Fabric command output: Patterns updated")) << screen(*child);
  // Once the program waits for the interrupt, the user presses Ctrl-C on the terminal.
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    const pid_t program = program_below(child->pid());
    waiting = program > 0 && catches_sigint(program);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << screen(*child);
  child->write_stdin("\x03");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << screen(*child);

  const std::string out = screen(*child);
  const std::string config = fabric_config().string();
  const std::vector<std::string> in_order = {
      "INFO  [sorvanel::handlers::fabric] .env file not found, running `fabric --setup` to "
      "configure the application\n",
      "INFO  [sorvanel::handlers::fabric] Downloading fabric binary from: " +
          server.url(fabric_download_path) + "\n",
      "INFO  [sorvanel::handlers::fabric] Binary moved to cache directory: "
      "\"./data/fabric-linux-amd64\"\n",
      // The relayed lines: the questions show once their line is complete.
      "Welcome to the Fabric setup\n",
      "Vendor: Model: Configuration saved\n",
      "child status was: exit status: 0\n",
      "INFO  [sorvanel::handlers::fabric] .env file created successfully at \"" + config + "\"\n",
      "INFO  [sorvanel::handlers::fabric] Using cached binary at \"./data/fabric-linux-amd64\"\n",
      "INFO  [sorvanel::handlers::fabric] Executing fabric command with args: "
      "[\"--updatepatterns\"]\n",
      "INFO  [sorvanel::handlers::fabric] Fabric command output: Patterns updated\n",
      "INFO  [sorvanel] Got SIGINT; quitting early gracefully\n",
  };
  ASSERT_TRUE(appear_in_order(out, in_order));
  EXPECT_EQ(read_file(fabric_config()), "DEFAULT_VENDOR=OpenAI\nDEFAULT_MODEL=gpt-4o\n");
  EXPECT_EQ(file_mode(work_dir() / "data" / "fabric-linux-amd64"), 0755u);
}

// Fabric asks on the same line and waits: the question must be on the screen before the
// user can know what to type.
TEST_F(FabricStartupTest, QuestionWithoutLineEndShowsBeforeTheAnswer) {
  serve_fabric_release(server,
                       "#!/bin/sh\n"
                       "if [ \"$1\" != --setup ]; then echo done; exit 0; fi\n"
                       "printf 'Enter your API key: '\n"
                       "read -r key || exit 2\n"
                       "mkdir -p \"$HOME/.config/fabric\"\n"
                       "printf 'DEFAULT_VENDOR=OpenAI\\nDEFAULT_MODEL=gpt-4o\\n' "
                       ">\"$HOME/.config/fabric/.env\"\n"
                       "printf 'Key of %s letters saved\\n' \"${#key}\"\n");
  auto env = program_environment();
  for (const auto& [k, v] : this->env()) env[k] = v;
  Terminal terminal(SORVANEL_BINARY, work_dir(), env);
  ASSERT_TRUE(terminal.read_until("Enter your API key: ")) << terminal.screen();
  // Nothing typed yet, and the cursor waits right after the question.
  EXPECT_TRUE(terminal.screen().ends_with("\r\nEnter your API key: ")) << terminal.screen();
  terminal.type("sk-1234\r");
  // The rest of the line follows the typed answer (echoed by the terminal) without a gap.
  ASSERT_TRUE(terminal.read_until("Enter your API key: sk-1234\r\nKey of 7 letters saved\r\n"))
      << terminal.screen();
  ASSERT_TRUE(terminal.read_until(".env file created successfully")) << terminal.screen();
  EXPECT_EQ(terminal.interrupt(), 0) << terminal.screen();
}

TEST_F(FabricStartupTest, AbortedSetupEndsTheStart) {
  auto child = start_on_terminal();
  ASSERT_TRUE(child->wait_for_line("Welcome to the Fabric setup")) << screen(*child);
  child->write_stdin("abort\nnone\n");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(1)) << screen(*child);
  const std::string out = screen(*child);
  EXPECT_NE(out.find("\nVendor: Model: Setup aborted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nchild status was: exit status: 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [sorvanel::handlers::fabric] .env file was not created after running "
                     "`fabric --setup`\n"),
            std::string::npos)
      << out;
  // Under the terminal, the error report shares the screen with the output.
  EXPECT_NE(out.find("Error: Setup did not create the .env file\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("--updatepatterns"), std::string::npos);
}

TEST_F(FabricStartupTest, DownloadThatFailsVerificationEndsTheStartAndLeavesNothing) {
  serve_fabric_release(server, fabric_standin(), "sha256:" + sha256_hex("another build"));
  auto child = start(env());
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(1));
  EXPECT_TRUE(
      child->stderr_text().starts_with("Error: Verification of the Fabric download failed: "))
      << child->stderr_text();
  // The error says how to go on.
  const std::string place = (std::filesystem::canonical(work_dir()) / "data").string();
  EXPECT_NE(child->stderr_text().find(". To go on: set SORVANEL_FABRIC_SHA256 to the SHA-256 of "
                                      "Fabric's release asset fabric-linux-amd64, or place a "
                                      "fabric executable at " +
                                      place +
                                      "/fabric-linux-amd64, or set SORVANEL_FABRIC=off to run "
                                      "without Fabric\n"),
            std::string::npos)
      << child->stderr_text();
  EXPECT_TRUE(std::filesystem::is_empty(work_dir() / "data" / "cache"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(work_dir() / "data")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The lock and the Telegram connection come first, the session kept there.
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "sorvanel.json", "sorvanel.lock",
                                             "sorvanel.session"}));
}

// Transcription only: Fabric is neither fetched nor set up nor run, and its commands say so.
TEST_F(FabricStartupTest, FabricOffStartsWithoutItAndItsCommandsSaySo) {
  auto e = env();
  e["SORVANEL_FABRIC"] = "off";
  auto child = start(e);
  ASSERT_TRUE(child->wait_for_line("1234567890123 - News")) << child->stdout_text();
  const std::int32_t command = telegram().call([](fake_dc::FakeTelegram& t) {
    const std::int32_t id = t.add_message(kAlice, carol, kAlice, "/f -p summarize some text");
    t.push_message(kAlice, id);
    return id;
  });
  std::vector<fake_dc::EditRecord> edits;
  for (int i = 0; i < 600 && edits.empty(); ++i) {
    edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
    if (edits.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(edits.size(), 1u) << child->stdout_text();
  EXPECT_EQ(edits[0].id, command);
  EXPECT_EQ(edits[0].text, "🚫 Fabric is off (SORVANEL_FABRIC)");
  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();

  EXPECT_NE(child->stdout_text().find("INFO  [sorvanel::handlers::fabric] Fabric is off "
                                      "(SORVANEL_FABRIC): no set-up, no pattern update, video "
                                      "links are left alone\n"),
            std::string::npos)
      << child->stdout_text();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "data" / "fabric-linux-amd64"));
  EXPECT_FALSE(std::filesystem::exists(fabric_config()));
}

TEST_F(FabricStartupTest, HungPatternUpdateIsStoppedAndTheStartGoesOn) {
  install_configured_fabric();
  auto e = env();
  e["SORVANEL_FABRIC_TIMEOUT"] = "1";
  e["FABRIC_STANDIN_HANG"] = "1";
  auto child = start(e);
  interrupt_and_expect_clean_exit(*child);
  const std::string out = child->stdout_text();
  EXPECT_NE(out.find("ERROR [sorvanel::handlers::fabric] Fabric command stopped after the time "
                     "limit of 1 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO  [sorvanel::handlers::fabric] Fabric command output: hanging\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace sorvanel::testing
