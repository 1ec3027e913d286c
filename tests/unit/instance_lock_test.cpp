// The lock that keeps a second copy of the program out of a folder: flock locks belong to an
// open file, so a second take() in this process meets the first as another copy would.
#include "instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(InstanceLock, OneHolderAtATimeAndTheSecondLeavesTheFileAsItIs) {
  TempDir temp;
  const std::filesystem::path data = temp.path() / "data";
  const std::filesystem::path file = data / "sorvanel.lock";
  const std::string own_pid = std::to_string(::getpid()) + "\n";
  {
    const mode_t old = ::umask(0);
    std::optional<InstanceLock> first(InstanceLock::take(data, "/srv/account"));
    ::umask(old);
    EXPECT_EQ(file_mode(data), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(read_file(file), own_pid);

    try {
      InstanceLock::take(data, "/srv/account");
      ADD_FAILURE() << "a second holder got the lock";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "another sorvanel is running in /srv/account (pid " +
                                           std::to_string(::getpid()) + ")");
    }
    EXPECT_EQ(read_file(file), own_pid);
  }
  // A copy that ended (or crashed: the lock goes with the process) leaves a file with its old
  // pid, which is no obstacle.
  write_file(file, "999999\n");
  InstanceLock again = InstanceLock::take(data, "/srv/account");
  EXPECT_EQ(read_file(file), own_pid);
}

TEST(InstanceLock, ALockPathThatIsNoRegularFileIsRefusedAndLeftAlone) {
  TempDir temp;
  const std::filesystem::path data = temp.path() / "data";
  std::filesystem::create_directories(data);
  const std::filesystem::path file = data / "sorvanel.lock";
  const std::filesystem::path elsewhere = temp.path() / "elsewhere";
  write_file(elsewhere, "keep me");

  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& file, const std::filesystem::path& elsewhere);
    const char* error_end;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const auto& f, const auto& e) { std::filesystem::create_symlink(e, f); },
       "Too many levels of symbolic links (os error 40)"},
      {"a directory", [](const auto& f, const auto&) { std::filesystem::create_directory(f); },
       "Is a directory (os error 21)"},
      {"a named pipe", [](const auto& f, const auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    c.make(file, elsewhere);
    try {
      InstanceLock::take(data, "/srv/account");
      ADD_FAILURE() << c.name << ": locked";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("Unable to open the lock file \"" + file.string() + "\": "))
          << message;
      EXPECT_TRUE(message.ends_with(c.error_end)) << c.name << ": " << message;
    }
  }
  EXPECT_EQ(read_file(elsewhere), "keep me");
}

}  // namespace
}  // namespace sorvanel
