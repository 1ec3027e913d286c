#pragma once

#include <filesystem>

// One running copy per folder. Two copies in one folder share its session, and two
// connections with one authorization key end that key on Telegram's side (AUTH_KEY_DUPLICATED),
// after which the account must sign in again. So the program holds an advisory lock (flock) on
// a file in its data directory for its whole run, and a second copy that finds it taken stops
// before it reads or writes anything else there.
namespace sorvanel {

class InstanceLock {
 public:
  // Takes the lock on `data_dir`/sorvanel.lock (the directory is made, mode 0700, when missing)
  // and writes this process's id into the file. When another process holds it: Error "another
  // sorvanel is running in <folder> (pid N)", with the id that process wrote; the file is left
  // as it is. Other failures are IoError.
  static InstanceLock take(const std::filesystem::path& data_dir,
                           const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  // Releases the lock; the file stays (removing it would let two copies lock two files).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sorvanel
