// The asset digests of a Fabric release, as the release API lists them.
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "fabric/fabric.hpp"
#include "text.hpp"

namespace sorvanel::fabric {

std::string release_asset_digest(std::string_view metadata) {
  const nlohmann::json json = nlohmann::json::parse(metadata, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("assets") ||
      !json["assets"].is_array()) {
    throw Error("no list of assets");
  }
  for (const auto& asset : json["assets"]) {
    if (!asset.is_object() || asset.value("name", nlohmann::json()) != asset_name) continue;
    const auto digest = asset.value("digest", nlohmann::json());
    if (!digest.is_string()) break;
    std::string value = digest.get<std::string>();
    if (!value.starts_with("sha256:")) break;
    value.erase(0, 7);
    for (char& c : value) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!text::is_lower_hex(value, 64)) break;
    return value;
  }
  throw Error(std::string("no SHA-256 digest for ") + asset_name);
}

}  // namespace sorvanel::fabric
