#include "mtproto/storage/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "mtproto/tl/error.hpp"
#include "mtproto/tl/reader.hpp"
#include "mtproto/tl/writer.hpp"

namespace mtproto::storage {

namespace {

constexpr std::uint32_t kSessionId = 0xa73eb8ce;
constexpr std::uint32_t kDcId = 0x756d16b6;
constexpr std::uint32_t kUserId = 0x672f428d;
constexpr std::uint32_t kUpdateStateId = 0xd0cadcc1;
constexpr std::uint32_t kChannelId = 0xc2b0f8cd;

// No real session file comes near this; a larger one is refused before reading it.
constexpr off_t kMaxFileSize = 64 << 20;
// The file holds the authorization keys: readable and writable by its owner only, also after
// a save of a file that was restored with a looser mode.
constexpr mode_t kFileMode = 0600;

[[noreturn]] void fail_invalid(const char* message) {
  throw StorageError(StorageErrorKind::invalid_data, message);
}

[[noreturn]] void fail_os(int err, const std::string& what) {
  throw StorageError(err == ENOENT ? StorageErrorKind::not_found : StorageErrorKind::io,
                     what + ": " + std::strerror(err), err);
}

// A vector's element count. It is not checked against the bytes left: the elements are read
// one after the other, so that the first fault met in the file decides the error, and each
// element takes at least 16 bytes, so a count beyond the data soon runs out of bytes.
std::size_t read_count(tl::Reader& r) {
  const std::int32_t count = r.read_i32();
  if (count < 0) fail_invalid(kMalformedData);
  return static_cast<std::size_t>(count);
}

void expect(tl::Reader& r, std::uint32_t id) {
  if (r.read_u32() != id) fail_invalid(kUnsupportedVersion);
}

bool read_bool(tl::Reader& r) {
  const std::uint32_t v = r.read_u32();
  if (v == tl::kBoolTrueId) return true;
  if (v == tl::kBoolFalseId) return false;
  fail_invalid(kUnsupportedVersion);
}

template <std::size_t N>
std::array<std::uint8_t, N> read_array(tl::Reader& r) {
  const auto raw = r.read_raw(N);
  std::array<std::uint8_t, N> out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

DcEntry read_dc(tl::Reader& r) {
  expect(r, kDcId);
  const std::uint32_t flags = r.read_u32();
  DcEntry e;
  e.id = r.read_i32();
  if (flags & 1u) e.ipv4 = read_array<4>(r);
  if (flags & 2u) e.ipv6 = read_array<16>(r);
  e.port = r.read_i32();
  if (flags & 4u) {
    const auto key = r.read_bytes_view();
    if (key.size() != AuthKeyBytes{}.size()) fail_invalid(kMalformedData);
    e.auth_key.emplace();
    std::copy(key.begin(), key.end(), e.auth_key->begin());
  }
  return e;
}

SessionData parse(tl::Reader& r) {
  SessionData data;
  expect(r, kSessionId);
  const std::uint32_t flags = r.read_u32();
  expect(r, tl::kVectorId);
  const std::size_t dcs = read_count(r);
  for (std::size_t i = 0; i < dcs; ++i) data.dcs.push_back(read_dc(r));
  if (flags & 1u) {
    expect(r, kUserId);
    UserRecord u;
    u.user_id = r.read_i64();
    u.dc_id = r.read_i32();
    u.bot = read_bool(r);
    data.user = u;
  }
  if (flags & 2u) {
    expect(r, kUpdateStateId);
    UpdateState s;
    s.pts = r.read_i32();
    s.qts = r.read_i32();
    s.date = r.read_i32();
    s.seq = r.read_i32();
    expect(r, tl::kVectorId);
    const std::size_t channels = read_count(r);
    for (std::size_t i = 0; i < channels; ++i) {
      expect(r, kChannelId);
      ChannelState c;
      c.channel_id = r.read_i64();
      c.pts = r.read_i32();
      s.channels.push_back(c);
    }
    data.update_state = std::move(s);
  }
  return data;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred write may surface at close.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno, what);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  const std::string what = "cannot read session file " + path.string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_os(errno, what);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_os(errno, what);
  if (st.st_size > kMaxFileSize) fail_os(EFBIG, what);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno, what);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxFileSize)) {
      fail_os(EFBIG, what);
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Cuts the existing file and writes it anew (never creating it).
void rewrite_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      const std::string& what) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::ftruncate(fd.get(), 0) != 0) fail_os(errno, what);
  // Owner only, as every save leaves it; a file of another user keeps its mode (EPERM).
  if (::fchmod(fd.get(), kFileMode) != 0 && errno != EPERM) fail_os(errno, what);
  write_all(fd.get(), bytes, what);
  if (::fsync(fd.get()) != 0 || fd.close() != 0) fail_os(errno, what);
}

void fsync_directory(const std::filesystem::path& dir, const std::string& what) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail_os(errno, what);
}

}  // namespace

std::vector<std::uint8_t> serialize(const SessionData& data) {
  tl::Writer w(64 + data.dcs.size() * 280);
  w.write_u32(kSessionId);
  w.write_u32((data.user ? 1u : 0u) | (data.update_state ? 2u : 0u));
  w.write_u32(tl::kVectorId);
  w.write_i32(static_cast<std::int32_t>(data.dcs.size()));
  for (const DcEntry& e : data.dcs) {
    w.write_u32(kDcId);
    w.write_u32((e.ipv4 ? 1u : 0u) | (e.ipv6 ? 2u : 0u) | (e.auth_key ? 4u : 0u));
    w.write_i32(e.id);
    if (e.ipv4) w.write_raw(*e.ipv4);
    if (e.ipv6) w.write_raw(*e.ipv6);
    w.write_i32(e.port);
    if (e.auth_key) w.write_bytes(*e.auth_key);
  }
  if (data.user) {
    w.write_u32(kUserId);
    w.write_i64(data.user->user_id);
    w.write_i32(data.user->dc_id);
    w.write_bool(data.user->bot);
  }
  if (data.update_state) {
    const UpdateState& s = *data.update_state;
    w.write_u32(kUpdateStateId);
    w.write_i32(s.pts);
    w.write_i32(s.qts);
    w.write_i32(s.date);
    w.write_i32(s.seq);
    w.write_u32(tl::kVectorId);
    w.write_i32(static_cast<std::int32_t>(s.channels.size()));
    for (const ChannelState& c : s.channels) {
      w.write_u32(kChannelId);
      w.write_i64(c.channel_id);
      w.write_i32(c.pts);
    }
  }
  return w.take();
}

std::vector<std::uint8_t> serialize(const Session& session) {
  return serialize(session.snapshot());
}

SessionData load_from_bytes(std::span<const std::uint8_t> bytes) {
  tl::Reader r(bytes);
  try {
    return parse(r);
  } catch (const tl::TlError&) {
    // The reader's errors are all about the data ending inside a field or holding an
    // impossible length; constructor mismatches are reported by parse() itself.
    fail_invalid(kMalformedData);
  }
}

OpenedSession open_or_create(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) fail_os(errno, "cannot examine session file " + path.string());
    const std::string what = "cannot create session file " + path.string();
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (fd.get() < 0) {
      // Created by someone else in the meantime: load that one.
      if (errno == EEXIST) return {Session(load_from_bytes(read_file(path))), false};
      fail_os(errno, what);
    }
    // 0600 whatever the umask.
    if (::fchmod(fd.get(), kFileMode) != 0 || fd.close() != 0) fail_os(errno, what);
    OpenedSession created{Session(), true};
    save_to_file(created.session, path);
    return created;
  }
  return {Session(load_from_bytes(read_file(path))), false};
}

Session load_or_create(const std::filesystem::path& path) {
  return std::move(open_or_create(path).session);
}

void save_to_file(const Session& session, const std::filesystem::path& path) {
  const std::string what = "cannot save session file " + path.string();
  const std::vector<std::uint8_t> bytes = serialize(session);

  // Work on the real file behind a symbolic link; a missing file fails here (ENOENT).
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) fail_os(ec.value(), what);

  std::string temp = target.parent_path() / ("." + target.filename().string() + ".XXXXXX");
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    // A directory we may not write to: rewrite the file in place instead.
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      rewrite_in_place(target, bytes, what);
      return;
    }
    fail_os(errno, what);
  }
  bool swapped = false;
  try {
    write_all(fd.get(), bytes, what);
    if (::fchmod(fd.get(), kFileMode) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0) {
      fail_os(errno, what);
    }
    // Exchanging fails with ENOENT when the file has gone meanwhile, so a save never
    // creates it. File systems without the exchange get a check and a plain rename.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail_os(errno, what);
      if (::access(target.c_str(), F_OK) != 0) fail_os(errno, what);
      if (::rename(temp.c_str(), target.c_str()) != 0) fail_os(errno, what);
    } else {
      swapped = true;  // the temporary name now holds the old contents
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (swapped) ::unlink(temp.c_str());
  fsync_directory(target.parent_path(), what);
}

}  // namespace mtproto::storage
