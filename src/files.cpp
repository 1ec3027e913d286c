#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "error.hpp"

namespace sorvanel::files {

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

std::string read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                         const std::string& context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(context, errno);
  auto too_large = [&] {
    ::close(fd);
    return Error(context + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    throw too_large();
  }
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw os_error(context, err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) throw too_large();
  }
  ::close(fd);
  return content;
}

void write_all(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(context, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// A new file that is removed again unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = target;
      path_ += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
      // Created 0600 from the start: what it holds is never readable by others.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
      if (errno != EEXIST) break;
    }
    throw os_error("cannot create " + quoted(path_), errno);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_and_sync(std::string_view content) {
    // The mode is exact whatever the umask took away.
    if (::fchmod(fd_, 0600) != 0) throw os_error("cannot set the mode of " + quoted(path_), errno);
    write_all(fd_, content, "cannot write " + quoted(path_));
    if (::fsync(fd_) != 0) throw os_error("cannot write " + quoted(path_), errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw os_error("cannot write " + quoted(path_), errno);
  }

  void rename_to(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw os_error("cannot replace " + quoted(target), errno);
    }
    renamed_ = true;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

}  // namespace

void write_atomically(const std::filesystem::path& path, std::string_view content) {
  TempFile temp(path);
  temp.write_and_sync(content);
  temp.rename_to(path);
  // Make the rename itself durable; the content is already safe if this fails.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace sorvanel::files
