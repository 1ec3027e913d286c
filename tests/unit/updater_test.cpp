// The self-update against a local server that plays the GitLab release API and the asset
// downloads; release executables are signed with Debian's minisign.

#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "updater/progress_bar.hpp"

namespace sorvanel::updater {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpServer;
using testing::read_file;
using testing::write_file;

const std::string target = "x86_64-unknown-linux-gnu";
const std::string asset_name = "sorvanel-x86_64-unknown-linux-gnu";
const std::string api_path = "/api/v4/projects/vemk%2Fsorvanel/releases";
const std::string old_exe = "old executable\n";
const std::string new_exe = std::string(300000, 'n') + "new executable\n";

struct Outcome {
  std::string output;
  std::optional<std::string> version;  // set on success
  std::string error;                   // set on failure
};

// Public, so that the setups of the case tables can reach it.
class UpdaterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    key_ = new testing::MinisignKey(testing::minisign_generate(keys_->path()));
    fs::create_directories(keys_->path() / "other");
    other_key_ = new testing::MinisignKey(testing::minisign_generate(keys_->path() / "other"));
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete keys_;
  }

  UpdaterTest() {
    fs::create_directories(bin_dir());
    fs::create_directories(dir_.path() / "assets");
    reset_executable();
  }

  fs::path bin_dir() const { return dir_.path() / "bin"; }
  fs::path exe() const { return bin_dir() / "sorvanel"; }

  void reset_executable() {
    write_file(exe(), old_exe);
    ::chmod(exe().c_str(), 0751);
  }

  // Serves `content` as a release asset and, unless told otherwise, its signature beside it,
  // whose trusted comment names the release v0.6.0 as the maker's signing command writes it.
  std::string publish(const std::string& name, const std::string& content,
                      const testing::MinisignKey* signer = key_,
                      const std::string& trusted_comment = "sorvanel v0.6.0 " + target) {
    const fs::path file = dir_.path() / "assets" / name;
    write_file(file, content);
    server_.serve("/download/" + name, HttpReply::text(content));
    if (signer != nullptr) {
      server_.serve("/download/" + name + ".minisig",
                    HttpReply::text(testing::minisign_sign(*signer, file, false, trusted_comment)));
    }
    return server_.url("/download/" + name);
  }

  nlohmann::json asset(const std::string& name) const {
    return {{"name", name}, {"url", server_.url("/download/" + name)}, {"link_type", "other"}};
  }

  static nlohmann::json release(const std::string& tag, nlohmann::json links) {
    return {{"name", "Release " + tag},
            {"tag_name", tag},
            {"description", "Notes for " + tag},
            {"created_at", "2026-12-01T10:00:00.000Z"},
            {"assets",
             {{"count", links.size()}, {"sources", nlohmann::json::array()}, {"links", links}}}};
  }

  // A newest release v0.6.0 with the executable and its signature.
  void publish_release(const std::string& tag = "v0.6.0") {
    const std::string version = tag.starts_with('v') ? tag.substr(1) : tag;
    publish(asset_name, new_exe, key_, "sorvanel v" + version + " " + target);
    serve_releases(
        nlohmann::json::array({release(tag, {asset(asset_name), asset(asset_name + ".minisig")})}));
  }

  void serve_releases(const nlohmann::json& list) {
    server_.serve(api_path, HttpReply::json(list.dump()));
  }

  Options options() const {
    Options o;
    o.source.base_url = server_.url();
    o.source.owner = "vemk";
    o.source.repository = "sorvanel";
    o.public_key = key_->public_key;
    o.current_version = "0.5.0";
    o.target = target;
    o.executable = exe();
    return o;
  }

  // Runs the update with `input` as the console's input (closed after it).
  static Outcome run(Options o, const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    o.console = Console{fds[0], out};
    Outcome outcome;
    try {
      outcome.version = update(o);
    } catch (const UpdateFailure& e) {
      outcome.error = e.what();
    }
    std::fclose(out);
    ::close(fds[0]);
    outcome.output.assign(buffer, size);
    std::free(buffer);
    return outcome;
  }

  Outcome run(const std::string& input = "\n") const { return run(options(), input); }

  void expect_executable_untouched() const {
    EXPECT_TRUE(read_file(exe()) == old_exe) << "the executable was replaced";
    EXPECT_EQ(testing::file_mode(exe()), 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1)
        << "a temporary file was left beside the executable";
  }

  static testing::TempDir* keys_;
  static testing::MinisignKey* key_;
  static testing::MinisignKey* other_key_;
  testing::TempDir dir_;
  HttpServer server_;
};

testing::TempDir* UpdaterTest::keys_ = nullptr;
testing::MinisignKey* UpdaterTest::key_ = nullptr;
testing::MinisignKey* UpdaterTest::other_key_ = nullptr;

std::string listing_of(const std::string& tag, const std::string& url) {
  return "[\n"
         "    Release {\n"
         "        name: \"Release " +
         tag +
         "\",\n"
         "        version: \"" +
         (tag.starts_with('v') ? tag.substr(1) : tag) +
         "\",\n"
         "        date: \"2026-12-01T10:00:00.000Z\",\n"
         "        body: Some(\n"
         "            \"Notes for " +
         tag +
         "\",\n"
         "        ),\n"
         "        assets: [\n"
         "            ReleaseAsset {\n"
         "                download_url: \"" +
         url +
         "\",\n"
         "                name: \"" +
         asset_name +
         "\",\n"
         "            },\n"
         "            ReleaseAsset {\n"
         "                download_url: \"" +
         url +
         ".minisig\",\n"
         "                name: \"" +
         asset_name +
         ".minisig\",\n"
         "            },\n"
         "        ],\n"
         "    },\n"
         "]\n";
}

TEST_F(UpdaterTest, UpToDateAsksNothingAndDownloadsNothing) {
  for (const std::string tag : {"v0.5.0", "0.4.9", "v0.5.0-rc.1"}) {
    publish_release(tag);
    const Outcome o = run("");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.version, "0.5.0");
    const std::string version = tag.starts_with('v') ? tag.substr(1) : tag;
    EXPECT_EQ(o.output, "found releases:\n" +
                            listing_of(tag, server_.url("/download/" + asset_name)) +
                            "\n"
                            "Checking target-arch... x86_64-unknown-linux-gnu\n"
                            "Checking current version... v0.5.0\n"
                            "Checking latest released version... v" +
                            version +
                            "\n"
                            "Update status: `0.5.0`!\n");
    EXPECT_EQ(server_.count("/download/" + asset_name), 0u);
    expect_executable_untouched();
  }
}

TEST_F(UpdaterTest, ConfirmedUpdateReplacesTheExecutableKeepingItsPermissions) {
  publish_release();
  const Outcome o = run("\n");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.version, "0.6.0");
  const std::string url = server_.url("/download/" + asset_name);
  EXPECT_EQ(o.output, "found releases:\n" + listing_of("v0.6.0", url) +
                          "\n"
                          "Checking target-arch... x86_64-unknown-linux-gnu\n"
                          "Checking current version... v0.5.0\n"
                          "Checking latest released version... v0.6.0\n"
                          "New release found! v0.5.0 --> v0.6.0\n"
                          "New release is *NOT* compatible\n"
                          "\n"
                          "sorvanel release status:\n"
                          "  * Current exe: \"" +
                          exe().string() +
                          "\"\n"
                          "  * New exe release: \"" +
                          asset_name +
                          "\"\n"
                          "  * New exe download url: \"" +
                          url +
                          "\"\n"
                          "\n"
                          "The new release will be downloaded/extracted and the existing binary "
                          "will be replaced.\n"
                          "Do you want to continue? [Y/n] Downloading...\n"
                          "Extracting archive... Done\n"
                          "Verifying signature... Done\n"
                          "Replacing binary file... Done\n"
                          "Update status: `0.6.0`!\n");
  EXPECT_TRUE(read_file(exe()) == new_exe);
  EXPECT_EQ(testing::file_mode(exe()), 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1);

  // Anonymous requests with the updater's user agent; the asset is asked for as bytes.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers.at("user-agent"), "sorvanel-self-update/0.5.0") << r.path;
    if (r.path == "/download/" + asset_name) {
      EXPECT_EQ(r.headers.at("accept"), "application/octet-stream");
    }
  }
}

// The end of the input (a closed standard input, Ctrl-D) is no Enter: it means "no".
TEST_F(UpdaterTest, OnlyEnterOrYesLetterGoesOn) {
  publish_release("v0.5.1");
  const std::vector<std::pair<std::string, bool>> answers = {
      {"\n", true},  {"Y\n", true},  {"y\n", true},    {" y \r\n", true}, {"y", true},
      {" \n", true}, {"n\n", false}, {"yes\n", false}, {"N\n", false},    {"no", false},
      {"", false},   {" ", false},   {"\t \r", false},
  };
  for (const auto& [answer, goes_on] : answers) {
    reset_executable();
    const std::size_t downloads = server_.count("/download/" + asset_name);
    const Outcome o = run(answer);
    EXPECT_NE(o.output.find("New release is compatible\n"), std::string::npos);
    if (goes_on) {
      EXPECT_EQ(o.error, "") << answer;
      EXPECT_TRUE(read_file(exe()) == new_exe) << answer;
    } else {
      EXPECT_EQ(o.error, "UpdateError: Update aborted") << answer;
      EXPECT_EQ(server_.count("/download/" + asset_name), downloads) << "downloaded after no";
      EXPECT_EQ(o.output.find("Downloading"), std::string::npos);
      expect_executable_untouched();
    }
  }
  // At the end of the input nothing was echoed: the question's line is ended for the report.
  reset_executable();
  const Outcome closed = run("");
  EXPECT_EQ(closed.error, "UpdateError: Update aborted");
  EXPECT_TRUE(closed.output.ends_with("Do you want to continue? [Y/n] \n")) << closed.output;
}

TEST_F(UpdaterTest, ReleaseListPagesAreFollowed) {
  publish(asset_name, new_exe);
  const std::string next = server_.url(api_path + "?page=2&per_page=1");
  server_.on(api_path, [&](const testing::HttpRequest& r) {
    if (r.query.empty()) {
      HttpReply reply = HttpReply::json(
          nlohmann::json::array(
              {release("v0.6.0", {asset(asset_name), asset(asset_name + ".minisig")})})
              .dump());
      reply.headers.push_back({"Link", "<" + next + ">; rel=\"next\", <" + server_.url(api_path) +
                                           "?page=1&per_page=1>; rel=\"first\""});
      return reply;
    }
    return HttpReply::json(nlohmann::json::array({release("v0.4.0", {})}).dump());
  });
  const Outcome o = run("\n");
  EXPECT_EQ(o.error, "");
  EXPECT_NE(o.output.find("version: \"0.6.0\""), std::string::npos);
  EXPECT_NE(o.output.find("version: \"0.4.0\",\n        date: \"2026-12-01T10:00:00.000Z\",\n"
                          "        body: Some(\n            \"Notes for v0.4.0\",\n        ),\n"
                          "        assets: [],\n"),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("Checking latest released version... v0.6.0\n"), std::string::npos);
  EXPECT_TRUE(read_file(exe()) == new_exe);
}

TEST_F(UpdaterTest, FailuresLeaveTheExecutableAlone) {
  struct Case {
    std::string name;
    std::function<void(UpdaterTest&, Options&)> setup;
    std::string error;   // the whole description, or its start when it ends in "..."
    bool asked = false;  // the confirmation was reached
  };
  auto list = [](nlohmann::json releases) {
    return [releases](UpdaterTest& t, Options&) { t.serve_releases(releases); };
  };
  auto body = [](std::string text) {
    return [text](UpdaterTest& t, Options&) { t.server_.serve(api_path, HttpReply::json(text)); };
  };
  auto with_asset = [](std::string name, const testing::MinisignKey* signer,
                       std::vector<std::string> extra_assets = {},
                       std::string trusted_comment = "sorvanel v0.6.0 " + target) {
    return [=](UpdaterTest& t, Options&) {
      t.publish(name, new_exe, signer, trusted_comment);
      nlohmann::json links = nlohmann::json::array({t.asset(name)});
      for (const auto& e : extra_assets) links.push_back(t.asset(e));
      t.serve_releases(nlohmann::json::array({release("v0.6.0", links)}));
    };
  };
  const std::string sig = asset_name + ".minisig";
  const std::string sig_failed =
      "UpdateError: Signature verification failed for \"" + asset_name + "\": ";
  nlohmann::json no_tag = release("v0.6.0", nlohmann::json::array());
  no_tag.erase("tag_name");
  nlohmann::json no_date = release("v0.6.0", nlohmann::json::array());
  no_date.erase("created_at");

  const std::vector<Case> cases = {
      {"status", [](UpdaterTest& t, Options&) {
         t.server_.serve(api_path, HttpReply::json("{\"message\":\"404 Project Not Found\"}", 404));
       }, "NetworkError: api request failed with status: 404 - for: " + server_.url(api_path)},
      {"not json", body("<html>"), "JsonError: ..."},
      {"nested too deep", body(std::string(100000, '[')), "JsonError: nested deeper than 32 levels"},
      {"not an array", body("{}"), "ReleaseError: No releases found"},
      {"empty list", body("[]"), "ReleaseError: No releases found"},
      {"no tag", list(nlohmann::json::array({no_tag})), "ReleaseError: Release missing `tag_name`"},
      {"no date", list(nlohmann::json::array({no_date})), "ReleaseError: Release missing `created_at`"},
      {"link without url", list(nlohmann::json::array({release("v0.6.0", nlohmann::json::array({nlohmann::json{{"name", "x"}}}))})),
       "ReleaseError: Asset missing `url`"},
      {"link without name", list(nlohmann::json::array({release("v0.6.0", nlohmann::json::array({nlohmann::json{{"url", "http://x/"}}}))})),
       "ReleaseError: Asset missing `name`"},
      {"not a version", list(nlohmann::json::array({release("latest", nlohmann::json::array())})),
       "SemVerError: \"latest\" is not a semantic version: expected MAJOR.MINOR.PATCH"},
      {"other platform only", with_asset("sorvanel-aarch64-apple-darwin", key_),
       "ReleaseError: No asset found for target: `x86_64-unknown-linux-gnu`"},
      {"asset name with a path", with_asset("../sorvanel-x86_64-unknown-linux-gnu", key_),
       "ReleaseError: Asset name \"../sorvanel-x86_64-unknown-linux-gnu\" is not a plain file name"},
      {"download status", [&](UpdaterTest& t, Options& o) {
         with_asset(asset_name, key_, {sig})(t, o);
         t.server_.serve("/download/" + asset_name, HttpReply::text("gone", 404));
       }, "NetworkError: Download request failed with status: 404", true},
      {"asset too large", [&](UpdaterTest& t, Options& o) {
         with_asset(asset_name, key_, {sig})(t, o);
         o.max_asset_bytes = 1000;
       }, "HttpError: GET ...", true},
      {"tar.gz", with_asset(asset_name + ".tar.gz", key_, {sig}),
       "UpdateError: Archive extension `tar.gz` is not supported: release assets are plain "
       "executables", true},
      {"zip", with_asset(asset_name + ".zip", key_), "UpdateError: Archive extension `zip`...", true},
      {"tgz", with_asset(asset_name + ".tgz", key_), "UpdateError: Archive extension `tgz`...", true},
      {"tar", with_asset(asset_name + ".tar", key_), "UpdateError: Archive extension `tar`...", true},
      {"no signature asset", with_asset(asset_name, key_),
       sig_failed + "the release has no signature asset \"" + sig + "\"", true},
      {"signature not served",
       [&](UpdaterTest& t, Options& o) {
         with_asset(asset_name, nullptr, {sig})(t, o);
         t.server_.serve("/download/" + sig, HttpReply::text("not found", 404));
       },
       sig_failed + "cannot download \"" + sig + "\": NetworkError: Download request failed "
                    "with status: 404", true},
      {"signed by another key", with_asset(asset_name, other_key_, {sig}),
       sig_failed + "the signature was made with key ...", true},
      // A genuinely signed older release offered under the newer tag is a downgrade.
      {"trusted comment of an older version",
       with_asset(asset_name, key_, {sig}, "sorvanel v0.4.0 " + target),
       sig_failed + "the trusted comment \"sorvanel v0.4.0 " + target +
           "\" does not name this release, \"sorvanel v0.6.0 " + target + "\"", true},
      {"trusted comment of another target",
       with_asset(asset_name, key_, {sig}, "sorvanel v0.6.0 aarch64-unknown-linux-gnu"),
       sig_failed + "the trusted comment \"sorvanel v0.6.0 aarch64-unknown-linux-gnu\" does "
                    "not name this release, \"sorvanel v0.6.0 " + target + "\"", true},
      {"trusted comment that extends the version",
       with_asset(asset_name, key_, {sig}, "sorvanel v0.6.0.1 " + target),
       sig_failed + "the trusted comment \"sorvanel v0.6.0.1 ...", true},
      {"minisign's own trusted comment", with_asset(asset_name, key_, {sig}, ""),
       sig_failed + "the trusted comment \"timestamp:...", true},
      {"signature of other bytes", [&](UpdaterTest& t, Options& o) {
         with_asset(asset_name, key_, {sig})(t, o);
         t.server_.serve("/download/" + asset_name, HttpReply::text(new_exe + "tampered"));
       }, sig_failed + "the signature does not match the file", true},
      {"signature garbage", [&](UpdaterTest& t, Options& o) {
         with_asset(asset_name, key_, {sig})(t, o);
         t.server_.serve("/download/" + sig, HttpReply::text("<html>not a signature</html>"));
       }, sig_failed + "the signature file does not have the four lines...", true},
      {"too many pages", [](UpdaterTest& t, Options& o) {
         o.source.max_pages = 3;
         HttpReply reply = HttpReply::json("[]");
         reply.headers.push_back({"Link", "<" + t.server_.url(api_path) + ">; rel=\"next\""});
         t.server_.serve(api_path, reply);
       }, "ReleaseError: the release list has more than 3 pages"},
      {"page too large", [](UpdaterTest& t, Options& o) {
         o.source.max_page_bytes = 100;
         t.serve_releases(nlohmann::json::array({release("v0.6.0", nlohmann::json::array())}));
       }, "HttpError: GET ..."},
      {"code host unreachable", [](UpdaterTest&, Options& o) {
         o.source.base_url = "http://127.0.0.1:1";
       }, "HttpError: GET http://127.0.0.1:1/api/v4/projects/vemk%2Fsorvanel/releases: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_executable();
    Options o = options();
    c.setup(*this, o);
    const Outcome outcome = run(o, "\n");
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(outcome.error.starts_with(c.error.substr(0, c.error.size() - 3)))
          << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, c.error);
    }
    EXPECT_EQ(outcome.output.find("Do you want to continue?") != std::string::npos, c.asked)
        << outcome.output;
    // A failure in the middle of a line still leaves the console on a fresh line.
    EXPECT_TRUE(outcome.output.empty() || outcome.output.ends_with("\n")) << outcome.output;
    expect_executable_untouched();
  }
}

TEST_F(UpdaterTest, CertificateStoreIsNamedWhenUnset) {
  publish_release("v0.5.0");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", "/mine", 1);
  EXPECT_EQ(run("").error, "");
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/mine");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(run("").error, "");
  EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/etc/ssl/certs");
}

TEST_F(UpdaterTest, ReplacementGoesThroughSymbolicLinks) {
  fs::create_symlink(exe(), dir_.path() / "link");
  write_file(dir_.path() / "new", "replacement");
  replace_executable(dir_.path() / "new", dir_.path() / "link");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link"));
  EXPECT_EQ(read_file(exe()), "replacement");
  EXPECT_EQ(testing::file_mode(exe()), 0751u);
}

TEST_F(UpdaterTest, ReplacementThatCannotBeWrittenLeavesTheExecutable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  write_file(dir_.path() / "new", "replacement");
  ::chmod(bin_dir().c_str(), 0555);
  EXPECT_THROW(replace_executable(dir_.path() / "new", exe()), UpdateFailure);
  ::chmod(bin_dir().c_str(), 0755);
  expect_executable_untouched();
}

// Only the package manager installs into /usr/bin; a copy anywhere else updates itself.
TEST(UpdaterPackage, ExecutablesOfThePackageAreLeftToIt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/sorvanel", true},        {"/usr/sbin/sorvanel", true},
      {"/usr/bin/../bin/sorvanel", true}, {"/usr/local/bin/sorvanel", false},
      {"/opt/sorvanel/sorvanel", false},  {"/home/me/sorvanel/build/sorvanel", false},
      {"/tmp/x/usr/bin/sorvanel", false}, {"/usr/bin/sub/sorvanel", false},
  };
  for (const auto& [path, managed] : cases) {
    EXPECT_EQ(managed_by_package(path), managed) << path;
  }
}

TEST(UpdaterAssets, ChoiceFollowsTheTargetThenLinuxAndArchitecture) {
  auto names = [](std::vector<std::string> list) {
    std::vector<ReleaseAsset> assets;
    for (auto& n : list) assets.push_back({"http://host/" + n, n});
    return assets;
  };
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"sorvanel-aarch64-unknown-linux-gnu", "sorvanel-x86_64-unknown-linux-gnu"},
       "sorvanel-x86_64-unknown-linux-gnu"},
      {{"sorvanel-x86_64-unknown-linux-gnu.minisig", "sorvanel-x86_64-unknown-linux-gnu"},
       "sorvanel-x86_64-unknown-linux-gnu"},
      {{"sorvanel-linux-x86_64-musl", "sorvanel-x86_64-unknown-linux-gnu"},
       "sorvanel-x86_64-unknown-linux-gnu"},
      {{"sorvanel-darwin-x86_64", "sorvanel-linux-x86_64"}, "sorvanel-linux-x86_64"},
      {{"sorvanel-linux-x86_64.minisig"}, std::nullopt},
      {{"sorvanel-x86_64-pc-windows-msvc.exe", "sorvanel-linux-aarch64"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [list, chosen] : cases) {
    const auto asset = choose_asset(names(list), target);
    EXPECT_EQ(asset ? std::optional(asset->name) : std::nullopt, chosen);
  }
}

TEST(UpdaterAssets, ArchiveExtensions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.zip", "zip"},           {"a.tar", "tar"},       {"a.tgz", "tgz"},
      {"a.tar.gz", "tar.gz"},     {"a.gz", std::nullopt}, {"sorvanel-0.6.0-x86_64", std::nullopt},
      {"a.tar.xz", std::nullopt}, {"zip", std::nullopt},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(archive_extension(name), extension) << name;
}

TEST(UpdaterProgress, LineFollowsTheTemplate) {
  using std::chrono::milliseconds;
  const std::vector<
      std::tuple<milliseconds, std::uint64_t, std::optional<std::uint64_t>, std::string>>
      cases = {
          {milliseconds(0), 0, 1048576,
           "[00:00:00] [>---------------------------------------] 0 B/1.00 MiB (?) "},
          {milliseconds(2000), 524288, 1048576,
           "[00:00:02] [====================>-------------------] 512.00 KiB/1.00 MiB (2s) "},
          {milliseconds(3723000), 1048576, 1048576,
           "[01:02:03] [========================================] 1.00 MiB/1.00 MiB (0s) "},
          {milliseconds(1000), 1000, 100000000,
           "[00:00:01] [>---------------------------------------] 1000 B/95.37 MiB (1d) "},
          {milliseconds(5000), 3 << 20, std::nullopt,
           "[00:00:05] [>---------------------------------------] 3.00 MiB/? (?) "},
      };
  for (const auto& [elapsed, bytes, total, line] : cases) {
    EXPECT_EQ(progress_line(elapsed, bytes, total), line);
  }
}

}  // namespace
}  // namespace sorvanel::updater
