// Provisioning of the Fabric executable: a cached copy in ./data, or the latest release,
// downloaded into a temporary file and checked against its SHA-256 before it is renamed into
// place and made executable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "blocking.hpp"
#include "error.hpp"
#include "fabric/fabric.hpp"
#include "files.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "text.hpp"

namespace sorvanel::fabric {
namespace {

const std::filesystem::path cache_dir = "./data";

// A release executable is some tens of MiB; this only stops a runaway body.
constexpr std::uint64_t max_download = 512ull << 20;
constexpr std::uint64_t max_metadata = 8ull << 20;

using files::quoted;

class VerificationFailed : public ProvisionError {
 public:
  explicit VerificationFailed(const std::string& why)
      : ProvisionError("Verification of the Fabric download failed: " + why) {}
};

// The digest that the release metadata lists for our asset, in lower-case hex.
std::string digest_from_release(const Settings& settings, const std::atomic<bool>& cancelled) {
  http::Response response;
  try {
    response = http::get({.url = settings.fabric_release_api,
                          .headers = {"Accept: application/vnd.github+json"},
                          .total_timeout = std::chrono::seconds(120),
                          .max_body = max_metadata,
                          .cancel = &cancelled});
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Cancelled) throw;
    throw VerificationFailed(std::string("no release metadata: ") + e.what());
  }
  try {
    return release_asset_digest(response.body);
  } catch (const Error& e) {
    throw VerificationFailed(e.what() +
                             (" in the release metadata at " + settings.fabric_release_api));
  }
}

// A uniquely named file in ./data that is removed again unless kept.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::string name = (cache_dir / ".fabric-download-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw os_error("Failed to create a temporary file in " + quoted(cache_dir), errno);
    path_ = name;
  }
  ~TemporaryFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Downloads into the temporary file and checks the bytes; on return the file is whole, on
// disk and verified. Runs on a worker thread.
void download_verified(const Settings& settings, const std::string& url, const TemporaryFile& tmp,
                       const std::atomic<bool>& cancelled) {
  const std::string expected =
      settings.fabric_sha256 ? *settings.fabric_sha256 : digest_from_release(settings, cancelled);
  std::string actual;
  try {
    mtproto::crypto::Sha256Stream sha;
    http::get_to({.url = url, .max_body = max_download, .cancel = &cancelled},
                 [&](std::string_view piece) {
                   files::write_all(tmp.fd(), piece, "Failed to write " + quoted(tmp.path()));
                   sha.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                 });
    actual = text::lower_hex(sha.finish());
  } catch (const mtproto::crypto::CryptoError& e) {
    throw Error(std::string("cannot compute a SHA-256 digest: ") + e.what());
  }
  if (::fsync(tmp.fd()) != 0) throw os_error("Failed to write " + quoted(tmp.path()), errno);
  logging::get(log_target)->debug("Downloaded binary to temporary path: {}", quoted(tmp.path()));
  if (actual != expected) {
    throw VerificationFailed("SHA-256 of " + url + " is " + actual + ", expected " + expected);
  }
}

boost::asio::awaitable<std::filesystem::path> provide(const Settings& settings) {
  auto log = logging::get(log_target);
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) {
    const IoError error = os_error("cannot create " + quoted(cache_dir), ec);
    log->error("Failed to create cache directory: {}", error.what());
    throw error;
  }
  log->debug("Cache directory created or already exists at {}", quoted(cache_dir));

  const std::filesystem::path target = cache_dir / asset_name;
  if (std::filesystem::exists(target, ec)) {
    log->info("Using cached binary at {}", quoted(target));
    co_return target;
  }

  const std::string url =
      settings.fabric_download_url + "/fabric/releases/latest/download/" + asset_name;
  log->info("Downloading fabric binary from: {}", url);

  // The temporary file lives on the event loop's side, so that it is removed after the work
  // has ended, whichever way it ended.
  TemporaryFile tmp;
  // Named: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto download = [&settings, &url, &tmp](const std::atomic<bool>& cancelled) {
    download_verified(settings, url, tmp, cancelled);
  };
  co_await run_blocking(std::move(download));
  tmp.close();
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    throw os_error("Failed to move " + quoted(tmp.path()) + " to " + quoted(target), errno);
  }
  tmp.keep();
  log->info("Binary moved to cache directory: {}", quoted(target));

  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (::chmod(target.c_str(), 0755) != 0) {
      log->warn("Failed to set executable permissions: {}",
                os_error("chmod " + quoted(target), errno).what());
    } else {
      log->debug("Set executable permissions for {}", quoted(target));
    }
  }
  co_return target;
}

}  // namespace

boost::asio::awaitable<std::filesystem::path> download_fabric_binary(const Settings& settings) {
  // Every failure but the cancellation is one of providing the executable; the message stays.
  try {
    co_return co_await provide(settings);
  } catch (const ProvisionError&) {
    throw;
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Cancelled) throw;
    throw ProvisionError(e.what());
  } catch (const Error& e) {
    throw ProvisionError(e.what());
  }
}

}  // namespace sorvanel::fabric
