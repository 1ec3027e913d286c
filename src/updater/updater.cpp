#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dotenv.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "updater/minisign.hpp"
#include "updater/progress_bar.hpp"
#include "updater/semver.hpp"

namespace sorvanel::updater {
namespace {

namespace fs = std::filesystem;
using Kind = UpdateFailure::Kind;

// The dialogue on the console. Remembers whether the cursor stands after a text without a
// line break, so that whatever comes after a failure starts on a fresh line.
class Screen {
 public:
  explicit Screen(std::FILE* out) : out_(out) {}

  void line(std::string_view text) { write(std::string(text) + "\n"); }
  // Text that the line's end follows later ("Replacing binary file... " ... "Done").
  void begin(std::string_view text) { write(text); }
  // Ends a begun line, if any, so that the next output starts on a fresh one.
  void close_line() {
    if (open_) write("\n");
  }
  // Before a question or a progress bar, which write on their own.
  void mark_open(bool open) { open_ = open; }

 private:
  void write(std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
      throw UpdateFailure(Kind::Io,
                          "failed to write to the console: " + std::string(std::strerror(errno)));
    }
    open_ = text.back() != '\n';
  }

  std::FILE* out_;
  bool open_ = false;
};

// A fresh directory for the download, removed with its contents whatever happens.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw UpdateFailure(
          Kind::Io, "cannot create a temporary directory: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

semver::Version parse_version(const std::string& text) {
  try {
    return semver::Version::parse(text);
  } catch (const semver::SemVerError& e) {
    throw UpdateFailure(Kind::SemVer, e.what());
  }
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

http::Request download_request(const Options& options, const std::string& url) {
  http::Request request = code_host_request(url);
  request.headers.push_back("Accept: application/octet-stream");
  request.connect_timeout = options.source.connect_timeout;
  request.stall_timeout = options.download_stall_timeout;
  request.total_timeout = options.download_timeout;
  return request;
}

UpdateFailure download_failure(const http::HttpError& e) {
  if (e.kind() == http::HttpError::Kind::Status) {
    return UpdateFailure(Kind::Network,
                         "Download request failed with status: " + std::to_string(e.status()));
  }
  return UpdateFailure(Kind::Http, e.what());
}

void require_success(long status) {
  // Redirects are followed; whatever else is not a success is a failed download.
  if (status < 200 || status > 299) {
    throw UpdateFailure(Kind::Network,
                        "Download request failed with status: " + std::to_string(status));
  }
}

void download_asset(const Options& options, const ReleaseAsset& asset, const fs::path& file,
                    ProgressBar& bar) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw UpdateFailure(Kind::Io, "cannot create \"" + file.string() + "\"");
  http::Request request = download_request(options, asset.download_url);
  request.max_body = options.max_asset_bytes;
  request.progress = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
    bar.update(bytes, total);
  };
  try {
    const http::Response response = http::get_to(request, [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!out) throw UpdateFailure(Kind::Io, "cannot write \"" + file.string() + "\"");
    });
    require_success(response.status);
  } catch (const http::HttpError& e) {
    throw download_failure(e);
  }
  out.close();
  if (!out) throw UpdateFailure(Kind::Io, "cannot write \"" + file.string() + "\"");
}

// The signature asset "<asset>.minisig" of the release must verify the downloaded file
// against the maker's key; any doubt fails the update.
void verify_signature(const Options& options, const minisign::PublicKey& key,
                      const Release& release, const ReleaseAsset& asset, const fs::path& file) {
  const std::string signature_name = asset.name + ".minisig";
  auto failed = [&](const std::string& why) {
    return UpdateFailure(Kind::Update, "Signature verification failed for " +
                                           text::debug_quoted(asset.name) + ": " + why);
  };
  const ReleaseAsset* signature_asset = nullptr;
  for (const ReleaseAsset& a : release.assets) {
    if (a.name == signature_name) {
      signature_asset = &a;
      break;
    }
  }
  if (signature_asset == nullptr) {
    throw failed("the release has no signature asset " + text::debug_quoted(signature_name));
  }
  std::string signature_text;
  try {
    http::Request request = download_request(options, signature_asset->download_url);
    request.max_body = options.max_signature_bytes;
    const http::Response response = http::get(request);
    require_success(response.status);
    signature_text = response.body;
  } catch (const http::HttpError& e) {
    throw failed("cannot download " + text::debug_quoted(signature_name) + ": " +
                 download_failure(e).what());
  } catch (const UpdateFailure& e) {
    throw failed("cannot download " + text::debug_quoted(signature_name) + ": " + e.what());
  }
  minisign::Signature signature;
  try {
    signature = minisign::parse_signature(signature_text);
    minisign::verify_file(key, signature, file, options.max_asset_bytes);
  } catch (const Error& e) {
    throw failed(e.what());
  }
  // A genuine old release offered under a newer tag would be a downgrade: the signed trusted
  // comment binds the signature to one version and target.
  const std::string expected =
      release_comment(options.executable_name, release.version, options.target);
  if (signature.trusted_comment != expected) {
    throw failed("the trusted comment " + text::debug_quoted(signature.trusted_comment) +
                 " does not name this release, " + text::debug_quoted(expected));
  }
}

fs::path running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw UpdateFailure(Kind::Io, "cannot find the running executable: " + ec.message());
  return path;
}

std::string run(const Options& options, Screen& screen) {
  const minisign::PublicKey key = [&] {
    try {
      return minisign::parse_public_key(options.public_key);
    } catch (const minisign::VerifyError& e) {
      throw UpdateFailure(Kind::Update, std::string("SORVANEL_UPDATE_PUBLIC_KEY: ") + e.what());
    }
  }();

  const std::vector<Release> releases = fetch_release_list(options.source);
  screen.line("found releases:");
  screen.line(debug_listing(releases));
  screen.line("");

  screen.line("Checking target-arch... " + options.target);
  screen.line("Checking current version... v" + options.current_version);
  screen.begin("Checking latest released version... ");
  const Release latest = fetch_latest_release(options.source);
  screen.line("v" + latest.version);

  const semver::Version current = parse_version(options.current_version);
  const semver::Version newest = parse_version(latest.version);
  if (newest <= current) return options.current_version;

  screen.line("New release found! v" + options.current_version + " --> v" + latest.version);
  screen.line(std::string("New release is ") +
              (semver::is_compatible(current, newest) ? "" : "*NOT* ") + "compatible");

  const auto asset = choose_asset(latest.assets, options.target);
  if (!asset)
    throw UpdateFailure(Kind::Release, "No asset found for target: `" + options.target + "`");
  if (!is_plain_file_name(asset->name)) {
    throw UpdateFailure(Kind::Release, "Asset name " + text::debug_quoted(asset->name) +
                                           " is not a plain file name");
  }

  screen.line("");
  screen.line(options.executable_name + " release status:");
  screen.line("  * Current exe: " + text::debug_quoted(options.executable.string()));
  screen.line("  * New exe release: " + text::debug_quoted(asset->name));
  screen.line("  * New exe download url: " + text::debug_quoted(asset->download_url));
  screen.line("");
  screen.line(
      "The new release will be downloaded/extracted and the existing binary will be replaced.");

  screen.mark_open(true);
  const std::optional<std::string> typed =
      prompt_line(options.console, "Do you want to continue? [Y/n] ");
  // A closed input is no consent: nobody pressed Enter. Its line is still open then.
  screen.mark_open(!typed);
  const std::string answer = typed ? text::ascii_lower(*typed) : "n";
  if (!answer.empty() && answer != "y") throw UpdateFailure(Kind::Update, "Update aborted");

  screen.line("Downloading...");
  TempDir temp;
  const fs::path downloaded = temp.path() / asset->name;
  ProgressBar bar(options.console.output, options.show_progress);
  screen.mark_open(options.show_progress);
  download_asset(options, *asset, downloaded, bar);
  bar.finish();
  screen.mark_open(false);

  screen.begin("Extracting archive... ");
  if (const auto extension = archive_extension(asset->name)) {
    throw UpdateFailure(Kind::Update,
                        "Archive extension `" + *extension +
                            "` is not supported: release assets are plain executables");
  }
  const fs::path extracted = temp.path() / options.executable_name;
  std::error_code ec;
  fs::copy_file(downloaded, extracted, ec);
  if (ec) throw UpdateFailure(Kind::Io, "cannot copy the download: " + ec.message());
  screen.line("Done");

  screen.begin("Verifying signature... ");
  verify_signature(options, key, latest, *asset, extracted);
  screen.line("Done");

  screen.begin("Replacing binary file... ");
  replace_executable(extracted, options.executable);
  screen.line("Done");
  return latest.version;
}

}  // namespace

std::optional<ReleaseAsset> choose_asset(const std::vector<ReleaseAsset>& assets,
                                         std::string_view target) {
  auto first_where = [&](auto&& matches) -> std::optional<ReleaseAsset> {
    for (const ReleaseAsset& a : assets) {
      if (!a.name.ends_with(".minisig") && matches(a.name)) return a;
    }
    return std::nullopt;
  };
  if (auto a = first_where([&](const std::string& n) { return n.find(target) != n.npos; })) {
    return a;
  }
  return first_where(
      [](const std::string& n) { return n.find("linux") != n.npos && n.find("x86_64") != n.npos; });
}

std::string release_comment(std::string_view executable_name, std::string_view version,
                            std::string_view target) {
  return std::string(executable_name) + " v" + std::string(version) + " " + std::string(target);
}

bool managed_by_package(const fs::path& executable) {
  const fs::path directory = executable.lexically_normal().parent_path();
  return directory == "/usr/bin" || directory == "/usr/sbin";
}

std::optional<std::string> archive_extension(std::string_view asset_name) {
  const fs::path name(asset_name);
  const std::string extension = name.extension().string();
  if (extension == ".zip" || extension == ".tar" || extension == ".tgz") return extension.substr(1);
  if (extension == ".gz" && name.stem().extension() == ".tar") return "tar.gz";
  return std::nullopt;
}

void replace_executable(const fs::path& replacement, const fs::path& executable) {
  auto io_failure = [](const std::string& what, int err) {
    return UpdateFailure(
        Kind::Io, what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
  };
  std::error_code ec;
  const fs::path target = fs::canonical(executable, ec);
  if (ec)
    throw UpdateFailure(Kind::Io, "cannot resolve " + text::debug_quoted(executable.string()) +
                                      ": " + ec.message());
  struct stat old_status {};
  if (::stat(target.c_str(), &old_status) != 0)
    throw io_failure("cannot read " + text::debug_quoted(target.string()), errno);

  std::ifstream in(replacement, std::ios::binary);
  if (!in) throw io_failure("cannot open " + text::debug_quoted(replacement.string()), errno);

  std::string temp_name =
      (target.parent_path() / ("." + target.stem().string() + ".__temp__XXXXXX")).string();
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) {
    throw io_failure(
        "cannot create a temporary file in " + text::debug_quoted(target.parent_path().string()),
        errno);
  }
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(temp_name.c_str());
    throw io_failure(what, err);
  };
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::size_t left = static_cast<std::size_t>(in.gcount());
    const char* p = buffer.data();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write " + text::debug_quoted(temp_name), errno);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (in.bad()) fail("cannot read " + text::debug_quoted(replacement.string()), EIO);
  if (::fchmod(fd, old_status.st_mode & 07777) != 0)
    fail("cannot set the permissions of " + text::debug_quoted(temp_name), errno);
  if (::fsync(fd) != 0) fail("cannot write " + text::debug_quoted(temp_name), errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_name.c_str());
    throw io_failure("cannot write " + text::debug_quoted(temp_name), err);
  }
  if (::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_name.c_str());
    throw io_failure("cannot replace " + text::debug_quoted(target.string()), err);
  }
}

std::string update(const Options& options) {
  Screen screen(options.console.output);
  std::string version;
  try {
    version = run(options, screen);
  } catch (...) {
    try {
      screen.close_line();
    } catch (...) {
      // The console is gone; the failure itself is what matters.
    }
    throw;
  }
  screen.line("Update status: `" + version + "`!");
  return version;
}

std::optional<std::string> update() {
  // A refused file is reported by the start-up's own load, once the logger exists.
  (void)dotenv::load();
  // Only the updater's own variables are read here; the rest are judged at start-up.
  const Settings settings =
      Settings::from([](const std::string& name) -> std::optional<std::string> {
        if (name != "SORVANEL_UPDATE_URL" && name != "SORVANEL_SELF_UPDATE" &&
            name != "SORVANEL_UPDATE_PUBLIC_KEY") {
          return std::nullopt;
        }
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      });
  if (!settings.self_update) return std::nullopt;

  const fs::path executable = running_executable();
  if (managed_by_package(executable)) {
    return "Self-update check skipped: " + text::debug_quoted(executable.string()) +
           " belongs to the Debian package; updates come through the package manager";
  }
  if (settings.update_public_key.empty()) {
    return "Self-update check skipped: this build trusts no release key and "
           "SORVANEL_UPDATE_PUBLIC_KEY is not set";
  }

  Options options;
  options.source.base_url = settings.update_url;
  options.source.owner = "vemk";
  options.source.repository = "sorvanel";
  options.public_key = settings.update_public_key;
  options.executable = executable;
  options.console = standard_console();
  options.show_progress = ::isatty(STDOUT_FILENO) == 1;
  update(options);
  return std::nullopt;
}

}  // namespace sorvanel::updater
