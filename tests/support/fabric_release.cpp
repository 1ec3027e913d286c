#include "support/fabric_release.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "support/temp_dir.hpp"
#include "text.hpp"

namespace sorvanel::testing {

std::string fabric_standin() {
  return read_file(FABRIC_STANDIN_PATH);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return text::lower_hex({digest, size});
}

void serve_fabric_release(HttpServer& server, const std::string& executable,
                          const std::optional<std::string>& digest_field) {
  server.serve(fabric_download_path, HttpReply::text(executable));
  std::string asset = R"({"name":"fabric-linux-amd64","size":)" + std::to_string(executable.size());
  if (digest_field) asset += R"(,"digest":")" + *digest_field + "\"";
  asset += "}";
  server.serve("/release/latest",
               HttpReply::json(R"({"tag_name":"v1.4.300","assets":[)"
                               R"({"name":"fabric-darwin-amd64","digest":"sha256:)" +
                               std::string(64, '0') + R"("},)" + asset + "]}"));
}

void serve_fabric_release(HttpServer& server, const std::string& executable) {
  serve_fabric_release(server, executable, "sha256:" + sha256_hex(executable));
}

std::string fabric_download_url(const HttpServer& server) {
  return server.url("/owner");
}

std::string fabric_release_api(const HttpServer& server) {
  return server.url("/release/latest");
}

}  // namespace sorvanel::testing
