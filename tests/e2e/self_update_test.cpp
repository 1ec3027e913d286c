// The self-update as the user meets it: the real program, started from a copy of its
// executable, against a local server that plays the code host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "e2e/sorvanel_fixture.hpp"
#include "e2e/terminal.hpp"
#include "settings.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"

namespace sorvanel::testing {
namespace {

namespace fs = std::filesystem;

const std::string asset_name = "sorvanel-" SORVANEL_TARGET_TRIPLE;
const std::string api_path = "/api/v4/projects/vemk%2Fsorvanel/releases";

class SelfUpdateTest : public SorvanelTest {
 protected:
  SelfUpdateTest() {
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "keys");
    fs::copy_file(SORVANEL_BINARY, program());
    ::chmod(program().c_str(), 0750);
    key_ = minisign_generate(root() / "keys");
  }

  fs::path program() const { return root() / "bin" / "sorvanel"; }

  // Publishes v0.6.0 with `content` as the executable, signed, sent in slow pieces.
  void publish(const std::string& content) {
    const fs::path file = root() / "keys" / asset_name;
    write_file(file, content);
    HttpReply asset = HttpReply::text(content);
    asset.chunk = 64 * 1024;
    asset.chunk_delay = std::chrono::milliseconds(20);
    server_.serve("/download/" + asset_name, asset);
    server_.serve("/download/" + asset_name + ".minisig",
                  HttpReply::text(
                      minisign_sign(key_, file, false, "sorvanel v0.6.0 " SORVANEL_TARGET_TRIPLE)));
    auto link = [&](const std::string& name) {
      return nlohmann::json{{"name", name}, {"url", server_.url("/download/" + name)}};
    };
    const nlohmann::json releases = nlohmann::json::array(
        {{{"name", "v0.6.0"},
          {"tag_name", "v0.6.0"},
          {"description", "Faster transcription"},
          {"created_at", "2026-12-01T10:00:00.000Z"},
          {"assets", {{"links", {link(asset_name), link(asset_name + ".minisig")}}}}}});
    server_.serve(api_path, HttpReply::json(releases.dump()));
  }

  std::map<std::string, std::string> update_env() {
    auto env = program_environment();
    for (const auto& [k, v] : credentials_env()) env[k] = v;
    env["SORVANEL_SELF_UPDATE"] = "on";
    env["SORVANEL_UPDATE_URL"] = server_.url();
    env["SORVANEL_UPDATE_PUBLIC_KEY"] = key_.public_key;
    return env;
  }

  MinisignKey key_;
  HttpServer server_;
};

TEST_F(SelfUpdateTest, UnreachableCodeHostIsTheFirstLogLineAndStartUpGoesOn) {
  auto env = credentials_env();
  env["SORVANEL_SELF_UPDATE"] = "on";
  env["SORVANEL_UPDATE_URL"] = "http://127.0.0.1:1";
  env["SORVANEL_UPDATE_PUBLIC_KEY"] = key_.public_key;
  auto child = start(env);
  interrupt_and_expect_clean_exit(*child);
  const auto& lines = child->stdout_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Sorvanel v0.5.0 running on ")) << lines[0];
  EXPECT_TRUE(lines[1].substr(24).starts_with(
      " ERROR [sorvanel] Auto updater failed HttpError: GET "
      "http://127.0.0.1:1/api/v4/projects/vemk%2Fsorvanel/releases: "))
      << lines[1];
  EXPECT_EQ(child->stdout_text().find("[Y/n]"), std::string::npos);
}

// A build without a release key cannot check anything it downloads: it asks nothing, says
// why on one Info line, and starts.
TEST_F(SelfUpdateTest, WithoutAReleaseKeyTheCheckIsSkippedWithOneInfoLine) {
  if (!built_in_update_public_key().empty()) GTEST_SKIP() << "this build carries a release key";
  publish("#!/bin/sh\necho new\n");
  auto env = update_env();
  env.erase("SORVANEL_UPDATE_PUBLIC_KEY");
  ChildProcess::Options options;
  options.binary = program();
  options.working_dir = work_dir();
  options.env = env;
  ChildProcess child(options);
  interrupt_and_expect_clean_exit(child);
  const auto& lines = child.stdout_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Sorvanel v0.5.0 running on ")) << lines[0];
  EXPECT_EQ(lines[1].substr(24),
            " INFO  [sorvanel] Self-update check skipped: this build trusts no release key and "
            "SORVANEL_UPDATE_PUBLIC_KEY is not set")
      << lines[1];
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(read_file(program()), read_file(SORVANEL_BINARY));
}

TEST_F(SelfUpdateTest, ConfirmedUpdateReplacesTheProgramWhichRunsOn) {
  const std::string new_program = "#!/bin/sh\necho new\n" + std::string(100000, '#') + "\n";
  publish(new_program);
  // The address and the key may come from the .env file: it is read before the check.
  write_file(root() / ".env", "SORVANEL_UPDATE_URL=" + server_.url() +
                                  "\nSORVANEL_UPDATE_PUBLIC_KEY=" + key_.public_key + "\n");
  ::chmod((root() / ".env").c_str(), 0600);  // a file others may write would be refused
  ChildProcess::Options options;
  options.binary = program();
  options.working_dir = work_dir();
  options.env = update_env();
  options.env.erase("SORVANEL_UPDATE_URL");
  options.env.erase("SORVANEL_UPDATE_PUBLIC_KEY");
  options.stdin_data = "y\n";
  ChildProcess child(options);
  interrupt_and_expect_clean_exit(child);

  const std::string out = child.stdout_text();
  const std::size_t dialogue = out.find("Checking target-arch... " SORVANEL_TARGET_TRIPLE
                                        "\n"
                                        "Checking current version... v0.5.0\n"
                                        "Checking latest released version... v0.6.0\n"
                                        "New release found! v0.5.0 --> v0.6.0\n"
                                        "New release is *NOT* compatible\n");
  EXPECT_NE(dialogue, std::string::npos) << out;
  EXPECT_NE(out.find("  * Current exe: \"" + fs::canonical(program()).string() + "\"\n"),
            std::string::npos)
      << out;
  const std::string end_of_dialogue =
      "Do you want to continue? [Y/n] Downloading...\n"
      "Extracting archive... Done\n"
      "Verifying signature... Done\n"
      "Replacing binary file... Done\n"
      "Update status: `0.6.0`!\n"
      "Sorvanel v0.5.0 running on ";
  EXPECT_NE(out.find(end_of_dialogue), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("found releases:\n")) << out;
  EXPECT_TRUE(read_file(program()) == new_program) << "the program was not replaced";
  EXPECT_EQ(file_mode(program()), 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "bin"), fs::directory_iterator()), 1);
}

// Nobody answered: a closed standard input at the question installs nothing.
TEST_F(SelfUpdateTest, AClosedInputAtTheQuestionMeansNo) {
  publish("#!/bin/sh\necho new\n");
  ChildProcess::Options options;
  options.binary = program();
  options.working_dir = work_dir();
  options.env = update_env();
  options.stdin_data = "";  // closed at once
  ChildProcess child(options);
  interrupt_and_expect_clean_exit(child);
  const std::string out = child.stdout_text();
  EXPECT_NE(out.find("Do you want to continue? [Y/n] \nSorvanel v0.5.0 running on "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" ERROR [sorvanel] Auto updater failed UpdateError: Update aborted\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(server_.count("/download/" + asset_name), 0u);
  EXPECT_EQ(read_file(program()), read_file(SORVANEL_BINARY));
}

TEST_F(SelfUpdateTest, OnATerminalTheAnswerIsTypedAndTheProgressIsDrawnInPlace) {
  publish(std::string(2 << 20, 'x'));  // 2 MiB in 64 KiB pieces, 20 ms apart
  Terminal terminal(program(), work_dir(), update_env());
  ASSERT_TRUE(terminal.read_until("Do you want to continue? [Y/n] ")) << terminal.screen();
  terminal.type("Y\r");  // the Enter key
  ASSERT_TRUE(terminal.read_until("Starting sorvanel with")) << terminal.screen();
  // The line discipline turns the program's line feeds into CR LF; the bar is redrawn from
  // the line's start and the last drawing stays, followed by the next step.
  const std::string& screen = terminal.screen();
  EXPECT_NE(screen.find("[Y/n] Y\r\nDownloading...\r\n\r["), std::string::npos) << screen;
  std::size_t draws = 0;
  for (std::size_t at = screen.find("\r[00:"); at != std::string::npos;
       at = screen.find("\r[00:", at + 1)) {
    ++draws;
  }
  EXPECT_GE(draws, 3u) << screen;
  EXPECT_NE(screen.find("] [========================================] 2.00 MiB/2.00 MiB (0s) "
                        "\x1b[K\r\nExtracting archive... Done\r\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Update status: `0.6.0`!\r\n"), std::string::npos) << screen;
  EXPECT_EQ(terminal.interrupt(), 0) << terminal.screen();
  EXPECT_EQ(fs::file_size(program()), 2u << 20);
}

}  // namespace
}  // namespace sorvanel::testing
