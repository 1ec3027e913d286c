#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "error.hpp"
#include "files.hpp"
#include "text.hpp"

namespace sorvanel {
namespace {

constexpr std::string_view file_name = "sorvanel.lock";

using files::quoted;

// The process id the holder wrote, once it is there: the holder writes it just after taking
// the lock, so an empty file is waited for a moment.
std::optional<long long> holder_pid(int fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      std::string_view content(buffer, static_cast<std::size_t>(n));
      if (content.ends_with('\n')) content.remove_suffix(1);
      const text::IntParse parsed = text::parse_i64(content);
      if (parsed.value && *parsed.value > 0) return *parsed.value;
    } else if (n < 0 && errno != EINTR) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

InstanceLock InstanceLock::take(const std::filesystem::path& data_dir,
                                const std::filesystem::path& folder) {
  // The lock file is the first thing in the data directory: it may have to make it, as the
  // data file's first run does.
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw os_error("Unable to create the data directory " + quoted(data_dir), errno);
  }
  const std::filesystem::path path = data_dir / file_name;
  const std::string context = "Unable to open the lock file " + quoted(path);
  // Never truncated on open: while another copy holds it, the file is that copy's.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) throw os_error(context, errno);
  InstanceLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(context, errno);
  if (!S_ISREG(st.st_mode)) throw Error(context + ": not a regular file");

  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    const std::optional<long long> pid = holder_pid(fd);
    throw Error("another sorvanel is running in " + folder.string() + " (pid " +
                (pid ? std::to_string(*pid) : std::string("unknown")) + ")");
  }
  if (locked != 0) throw os_error("Unable to lock " + quoted(path), errno);

  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) throw os_error("Unable to write " + quoted(path), errno);
  files::write_all(fd, pid, "Unable to write " + quoted(path));
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sorvanel
