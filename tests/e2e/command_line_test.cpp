// The command line: --help and --version answer and exit before anything else runs; any
// other argument is a usage error.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/child_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel::testing {
namespace {

namespace fs = std::filesystem;

const std::string banner = "Sorvanel v0.5.0 running on " SORVANEL_TARGET_TRIPLE
                           " - Compiled on " SORVANEL_TARGET_TRIPLE ".\n";

std::string usage_error(const std::string& argument) {
  return "sorvanel: unrecognised argument \"" + argument +
         "\"\n"
         "Usage: sorvanel [--help | --version]\n"
         "Try `sorvanel --help` for more.\n";
}

TEST(CommandLine, AnswersOrRefusesWithoutTouchingTheNetworkOrTheDataDirectory) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool help;        // standard output is the help text
    std::string out;  // otherwise standard output exactly
    std::string err;  // standard error exactly
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, true, "", ""},
      {{"-h"}, 0, true, "", ""},
      {{"--version"}, 0, false, banner, ""},
      {{"-V"}, 0, false, banner, ""},
      {{"--verbose"}, 2, false, "", usage_error("--verbose")},
      {{"run"}, 2, false, "", usage_error("run")},
      {{"--HELP"}, 2, false, "", usage_error("--HELP")},
      {{""}, 2, false, "", usage_error("")},
      {{"--help", "--version"}, 2, false, "", usage_error("--version")},
      {{"-V", "extra"}, 2, false, "", usage_error("extra")},
  };
  // A code host that would see the self-update check, were it to run.
  HttpServer code_host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir dir;
    ChildProcess::Options options;
    options.binary = SORVANEL_BINARY;
    options.args = c.args;
    options.working_dir = dir.path();
    options.env = ChildProcess::minimal_environment(dir.path());
    options.env["SORVANEL_SELF_UPDATE"] = "on";
    options.env["SORVANEL_UPDATE_URL"] = code_host.url();
    options.env["SORVANEL_UPDATE_PUBLIC_KEY"] =
        "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";
    options.env["TELEGRAM_API_ID"] = "1";
    options.env["TELEGRAM_API_HASH"] = "h";
    ChildProcess child(options);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(c.status)) << child.stdout_text() << child.stderr_text();
    EXPECT_EQ(child.stderr_text(), c.err);
    const std::string out = child.stdout_text();
    if (c.help) {
      EXPECT_TRUE(out.starts_with("sorvanel 0.5.0: signs in to Telegram as your own account"))
          << out;
      EXPECT_NE(out.find("Usage: sorvanel [--help | --version]\n"), std::string::npos) << out;
      // What each signal does: Ctrl-C signs the account out, the service's stop does not.
      EXPECT_NE(out.find("  SIGTERM (systemctl stop, kill)  saves the session and exits; the "
                         "account stays\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("  SIGINT (Ctrl-C)                 saves the session, signs the "
                         "account out of\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Data directory (./data in the current directory): " +
                         fs::canonical(dir.path()).string() + "/data\n"),
                std::string::npos)
          << out;
      for (const char* setting :
           {"TELEGRAM_API_ID", "CHAT_IDS", "WHISPER_MODEL", "WHISPER_LANGUAGE",
            "SORVANEL_WHISPER_MODEL_DIR", "SORVANEL_FABRIC_TIMEOUT", "SORVANEL_SELF_UPDATE",
            "SORVANEL_UPDATE_PUBLIC_KEY", "SORVANEL_LOG_CONTENT", "NO_COLOR"}) {
        EXPECT_NE(out.find(setting), std::string::npos) << setting;
      }
    } else {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the working directory was written to";
    EXPECT_EQ(code_host.requests().size(), 0u) << "the self-update check ran";
  }
}

}  // namespace
}  // namespace sorvanel::testing
