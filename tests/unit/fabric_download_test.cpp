// Provisioning of the Fabric executable against a local release host.

#include <gtest/gtest.h>

#include "support/fabric_release.hpp"
#include "unit/fabric_fixture.hpp"

namespace sorvanel::testing {
namespace {

using fabric::download_fabric_binary;

class FabricDownload : public FabricTest {
 protected:
  FabricDownload() {
    settings.fabric_download_url = fabric_download_url(server);
    settings.fabric_release_api = fabric_release_api(server);
  }

  // Everything in ./data, by name.
  std::vector<std::string> data_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir() / "data")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

 public:
  HttpServer server;
  const std::string executable = fabric_standin();
};

TEST_F(FabricDownload, CachedCopyIsUsedWithoutARequest) {
  install("", 0644);  // even an empty, non-executable file counts
  EXPECT_EQ(run(download_fabric_binary(settings)), "./data/fabric-linux-amd64");
  EXPECT_EQ(log_text(), "info Using cached binary at \"./data/fabric-linux-amd64\"\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(file_mode(cached()), 0644u);
}

TEST_F(FabricDownload, FirstCallDownloadsVerifiesAndMakesExecutable) {
  serve_fabric_release(server, executable);
  EXPECT_EQ(run(download_fabric_binary(settings)), "./data/fabric-linux-amd64");
  EXPECT_EQ(log_text(), "info Downloading fabric binary from: " + server.url(fabric_download_path) +
                            "\ninfo Binary moved to cache directory: "
                            "\"./data/fabric-linux-amd64\"\n");
  EXPECT_EQ(read_file(cached()), executable);
  EXPECT_EQ(file_mode(cached()), 0755u);
  EXPECT_EQ(data_entries(), std::vector<std::string>{"fabric-linux-amd64"});

  // The second call is a cache hit; deleting the copy makes the next call download again.
  const std::size_t requests = server.requests().size();
  run(download_fabric_binary(settings));
  EXPECT_EQ(server.requests().size(), requests);
  std::filesystem::remove(cached());
  run(download_fabric_binary(settings));
  EXPECT_EQ(server.count(fabric_download_path), 2u);
  EXPECT_EQ(read_file(cached()), executable);
}

TEST_F(FabricDownload, PinnedDigestWinsOverTheReleaseMetadata) {
  serve_fabric_release(server, executable, "sha256:" + std::string(64, '0'));
  settings.fabric_sha256 = sha256_hex(executable);
  run(download_fabric_binary(settings));
  EXPECT_EQ(read_file(cached()), executable);
  EXPECT_EQ(server.count("/release/latest"), 0u);
}

TEST_F(FabricDownload, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(FabricDownload&)> arrange;
    std::string error;
  };
  const std::string verification = "Verification of the Fabric download failed: ";
  const std::vector<Case> cases = {
      {"download 404",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable);
         t.server.serve(fabric_download_path, HttpReply::text("Not Found", 404));
       },
       "HTTP status 404"},
      {"digest mismatch",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable, "sha256:" + sha256_hex("something else"));
       },
       verification + "SHA-256 of "},
      {"asset without digest",
       [](FabricDownload& t) { serve_fabric_release(t.server, t.executable, std::nullopt); },
       verification + "no SHA-256 digest for fabric-linux-amd64 in the release metadata at "},
      {"digest of another kind",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable, "sha512:" + std::string(128, 'a'));
       },
       verification + "no SHA-256 digest"},
      {"metadata not JSON",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable);
         t.server.serve("/release/latest", HttpReply::text("<html>"));
       },
       verification + "no list of assets"},
      {"metadata missing",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable);
         t.server.serve("/release/latest", HttpReply::text("", 503));
       },
       verification + "no release metadata: GET "},
      {"pinned digest mismatch",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable);
         t.settings.fabric_sha256 = std::string(64, 'f');
       },
       verification + "SHA-256 of "},
      {"download cut off",
       [](FabricDownload& t) {
         serve_fabric_release(t.server, t.executable);
         HttpReply cut = HttpReply::text(t.executable);
         cut.cut_after = 10;
         t.server.serve(fabric_download_path, cut);
       },
       "GET " + server.url(fabric_download_path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.fabric_sha256.reset();
    c.arrange(*this);
    // Start-up tells these apart from Fabric's other failures by their type.
    std::string error;
    try {
      run(download_fabric_binary(settings));
      ADD_FAILURE() << "no error";
    } catch (const fabric::ProvisionError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(data_entries(), std::vector<std::string>{});
  }
}

TEST_F(FabricDownload, DataBeingAFileIsAnErrorWithItsLogLine) {
  write_file(dir() / "data", "not a directory");
  const std::string error = error_of(download_fabric_binary(settings));
  EXPECT_NE(error.find("./data"), std::string::npos) << error;
  EXPECT_TRUE(log_text().starts_with("error Failed to create cache directory: ")) << log_text();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sorvanel::testing
