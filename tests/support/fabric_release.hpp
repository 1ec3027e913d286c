#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/http_server.hpp"

// A Fabric release as the code host publishes it, served by the local HTTP server: the
// executable under /owner/fabric/releases/latest/download/fabric-linux-amd64 and the latest
// release's metadata, which lists the asset's SHA-256, under /release/latest.
namespace sorvanel::testing {

// The stand-in `fabric` script (tests/support/fabric_standin.sh).
std::string fabric_standin();

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Serves `executable`; the metadata's "digest" field of the asset is `digest_field` as given
// ("sha256:<hex>"), left out when nullopt. Other assets are listed beside it.
void serve_fabric_release(HttpServer& server, const std::string& executable,
                          const std::optional<std::string>& digest_field);

// The same with the true digest of `executable`.
void serve_fabric_release(HttpServer& server, const std::string& executable);

// The settings' addresses that point at `server`.
std::string fabric_download_url(const HttpServer& server);  // .../owner
std::string fabric_release_api(const HttpServer& server);   // .../release/latest
inline constexpr const char* fabric_download_path =
    "/owner/fabric/releases/latest/download/fabric-linux-amd64";

}  // namespace sorvanel::testing
