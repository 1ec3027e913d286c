#include "dotenv.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "support/temp_dir.hpp"

namespace sorvanel::dotenv {
namespace {

TEST(DotEnvParse, ReadsTheCommonSyntax) {
  const auto vars = parse(
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = padded value   \n"
      "export EXPORTED=yes\n"
      "EMPTY=\n"
      "TRAILING=kept # but not this comment\n"
      "HASH=a#b\n"
      "SINGLE='no $escapes \\n here'\n"
      "DOUBLE=\"line\\nnext \\\"quoted\\\" \\\\ \\$\"\n"
      "MULTI=\"first\n"
      "second\"\n"
      "CRLF=windows\r\n"
      "dotted.key_1=x\n");
  const Variables expected = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"EMPTY", ""},
      {"TRAILING", "kept"},
      {"HASH", "a#b"},
      {"SINGLE", "no $escapes \\n here"},
      {"DOUBLE", "line\nnext \"quoted\" \\ $"},
      {"MULTI", "first\nsecond"},
      {"CRLF", "windows"},
      {"dotted.key_1", "x"},
  };
  EXPECT_EQ(vars, expected);
}

TEST(DotEnvParse, ABadLineEndsTheFileThere) {
  const char* bad_lines[] = {
      "no equals sign",     "1KEY=starts with a digit",  "KEY-DASH=x",     "OPEN=\"never closed",
      "OPEN='never closed", "AFTER=\"quoted\" trailing", "ESCAPE=\"\\q\"", "=no key",
  };
  for (const char* bad : bad_lines) {
    const auto vars = parse(std::string("BEFORE=1\n") + bad + "\nAFTER=2\n");
    EXPECT_EQ(vars, (Variables{{"BEFORE", "1"}})) << bad;
  }
}

TEST(DotEnvFind, TakesTheNearestFileUpwards) {
  testing::TempDir temp;
  const auto deep = temp.path() / "a" / "b";
  std::filesystem::create_directories(deep);
  testing::write_file(temp.path() / ".env", "X=1\n");
  EXPECT_EQ(find(deep), temp.path() / ".env");
  testing::write_file(temp.path() / "a" / ".env", "X=2\n");
  EXPECT_EQ(find(deep), temp.path() / "a" / ".env");
  // A directory of that name is not the file; anything else is, for load() to refuse.
  std::filesystem::create_directory(deep / ".env");
  EXPECT_EQ(find(deep), temp.path() / "a" / ".env");
  const auto fifo = temp.path() / "a" / "b" / "c" / ".env";
  std::filesystem::create_directory(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(find(fifo.parent_path()), fifo);
}

// A .env file that others could have written is not the user's word: refused.
TEST(DotEnvTrust, FilesOthersMayWriteOrOwnAreRefused) {
  struct Case {
    unsigned mode;
    unsigned owner;
    unsigned user;
    std::optional<std::string> why;
  };
  const std::string other_owner =
      "it belongs to user 1234, neither root nor the user running the program (1000)";
  const Case cases[] = {
      {0100600, 1000, 1000, std::nullopt},
      {0100644, 1000, 1000, std::nullopt},
      {0100400, 1000, 1000, std::nullopt},
      {0100755, 1000, 1000, std::nullopt},
      {0100644, 0, 1000, std::nullopt},  // root's file, e.g. installed by the administrator
      {0100600, 0, 0, std::nullopt},
      {0100664, 1000, 1000, "it is writable by group or others (mode 0664)"},
      {0100620, 1000, 1000, "it is writable by group or others (mode 0620)"},
      {0100602, 1000, 1000, "it is writable by group or others (mode 0602)"},
      {0100666, 0, 1000, "it is writable by group or others (mode 0666)"},
      {0104646, 1000, 1000, "it is writable by group or others (mode 4646)"},
      {0100600, 1234, 1000, other_owner},
      {0100600, 1000, 0,
       "it belongs to user 1000, neither root nor the user running the "
       "program (0)"},
      {0100666, 1234, 1000, "it is writable by group or others (mode 0666), and " + other_owner},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distrust(c.mode, c.owner, c.user), c.why)
        << std::oct << c.mode << std::dec << " " << c.owner << " " << c.user;
  }
}

// load() in a working directory of its own: a trusted file is read, a refused one is not read
// at all and comes back as the warning that names it.
class DotEnvLoad : public ::testing::Test {
 protected:
  DotEnvLoad() : old_cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(work());
    std::filesystem::current_path(work());
    ::unsetenv("SORVANEL_DOTENV_TEST");
  }
  ~DotEnvLoad() override {
    std::filesystem::current_path(old_cwd_);
    ::unsetenv("SORVANEL_DOTENV_TEST");
  }
  std::filesystem::path work() const { return temp_.path() / "work"; }
  static std::optional<std::string> variable() {
    const char* value = std::getenv("SORVANEL_DOTENV_TEST");
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  testing::TempDir temp_;
  std::filesystem::path old_cwd_;
};

TEST_F(DotEnvLoad, ATrustedFileIsLoaded) {
  const auto file = temp_.path() / ".env";  // in the parent: the walk upwards finds it
  testing::write_file(file, "SORVANEL_DOTENV_TEST=loaded\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(variable(), "loaded");
}

TEST_F(DotEnvLoad, AFileOthersMayWriteIsRefusedAndNamed) {
  const auto file = temp_.path() / ".env";
  testing::write_file(file, "SORVANEL_DOTENV_TEST=planted\n");
  for (const mode_t mode : {0664, 0646, 0666}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(load(), "Ignoring the .env file \"" + file.string() +
                          "\": it is writable by group or others (mode " + octal + ")");
    EXPECT_EQ(variable(), std::nullopt);
  }
}

// Something else put in the file's place is not read: a FIFO is opened without waiting for a
// writer (should the open wait, the test opens one itself so as not to hang), then refused.
TEST_F(DotEnvLoad, AFifoOrADeviceIsRefusedWithoutWaiting) {
  const auto fifo = work() / ".env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::future<std::optional<std::string>> loaded = std::async(std::launch::async, load);
  if (loaded.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "load() waits for a writer of the FIFO";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(loaded.get(),
            "Ignoring the .env file \"" + fifo.string() + "\": it is not a regular file (a FIFO)");

  std::filesystem::remove(fifo);
  std::filesystem::create_symlink("/dev/null", fifo);
  EXPECT_EQ(load(), "Ignoring the .env file \"" + fifo.string() +
                        "\": it is not a regular file (a character device)");
  EXPECT_EQ(variable(), std::nullopt);
}

TEST_F(DotEnvLoad, AFileThatCannotBeOpenedIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a file of mode 0000";
  const auto file = work() / ".env";
  testing::write_file(file, "SORVANEL_DOTENV_TEST=unread\n");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  EXPECT_EQ(load(), "Ignoring the .env file \"" + file.string() +
                        "\": it cannot be opened (Permission denied)");
  EXPECT_EQ(variable(), std::nullopt);
}

TEST_F(DotEnvLoad, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const auto file = work() / ".env";
  testing::write_file(file, "SORVANEL_DOTENV_TEST=planted\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
  EXPECT_EQ(load(), "Ignoring the .env file \"" + file.string() +
                        "\": it belongs to user 4321, neither root nor the user running the "
                        "program (0)");
  EXPECT_EQ(variable(), std::nullopt);
}

}  // namespace
}  // namespace sorvanel::dotenv
