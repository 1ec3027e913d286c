#include "updater/releases.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "text.hpp"
#include "updater/update_failure.hpp"

namespace sorvanel::updater {
namespace {

using Json = nlohmann::json;
using Kind = UpdateFailure::Kind;

// Release lists are flat: an array of objects holding an "assets" object with a "links" array
// of objects. Anything nested much deeper is not a release list.
constexpr int max_json_depth = 32;

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::optional<std::string> string_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the parameters after one link ("; rel=\"next last\"; ...") include rel next.
bool has_rel_next(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semicolon = params.find(';');
    const std::string_view param = trim_blanks(params.substr(0, semicolon));
    params.remove_prefix(semicolon == std::string_view::npos ? params.size() : semicolon + 1);
    const std::size_t equals = param.find('=');
    if (equals == std::string_view::npos ||
        text::ascii_lower(trim_blanks(param.substr(0, equals))) != "rel") {
      continue;
    }
    std::string_view value = trim_blanks(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    while (!value.empty()) {
      const std::size_t space = value.find(' ');
      if (text::ascii_lower(value.substr(0, space)) == "next") return true;
      value.remove_prefix(space == std::string_view::npos ? value.size() : space + 1);
    }
  }
  return false;
}

// Fails the step for a status other than success, which the HTTP module lets through.
void require_success(const http::Response& response, const std::string& url) {
  if (response.status < 200 || response.status > 299) {
    throw UpdateFailure(Kind::Network, "api request failed with status: " +
                                           std::to_string(response.status) + " - for: " + url);
  }
}

struct Page {
  std::vector<Release> releases;
  std::optional<std::string> next;
};

Page fetch_page(const ReleaseSource& source, const std::string& url) {
  http::Request request = code_host_request(url);
  request.max_body = source.max_page_bytes;
  request.connect_timeout = source.connect_timeout;
  request.stall_timeout = source.stall_timeout;
  request.total_timeout = source.page_timeout;
  request.accept_error_status = true;
  http::Response response;
  try {
    response = http::get(request);
  } catch (const http::HttpError& e) {
    throw UpdateFailure(Kind::Http, e.what());
  }
  require_success(response, url);
  Page page{parse_release_page(response.body), std::nullopt};
  if (const auto link = response.header("link")) page.next = next_page_url(*link);
  return page;
}

}  // namespace

std::string release_list_url(const ReleaseSource& source) {
  return source.base_url + "/api/v4/projects/" + url_encode(source.owner) + "%2F" +
         url_encode(source.repository) + "/releases";
}

http::Request code_host_request(std::string url) {
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
  http::Request request;
  request.url = std::move(url);
  request.headers = {"User-Agent: sorvanel-self-update/" SORVANEL_VERSION};
  return request;
}

std::vector<Release> parse_release_page(std::string_view json) {
  Json parsed;
  try {
    const Json::parser_callback_t bounded_depth = [](int depth, Json::parse_event_t, Json&) {
      if (depth > max_json_depth) {
        throw UpdateFailure(Kind::Json,
                            "nested deeper than " + std::to_string(max_json_depth) + " levels");
      }
      return true;
    };
    parsed = Json::parse(json, bounded_depth);
  } catch (const Json::exception& e) {
    std::string_view what(e.what());
    if (what.starts_with("[json.exception.")) what.remove_prefix(what.find("] ") + 2);
    throw UpdateFailure(Kind::Json, std::string(what));
  }
  if (!parsed.is_array()) throw UpdateFailure(Kind::Release, "No releases found");

  std::vector<Release> releases;
  for (const Json& entry : parsed) {
    Release release;
    const auto tag = string_at(entry, "tag_name");
    if (!tag) throw UpdateFailure(Kind::Release, "Release missing `tag_name`");
    const auto created = string_at(entry, "created_at");
    if (!created) throw UpdateFailure(Kind::Release, "Release missing `created_at`");
    release.version = tag->starts_with('v') ? tag->substr(1) : *tag;
    release.date = *created;
    release.name = string_at(entry, "name").value_or(*tag);
    release.body = string_at(entry, "description");
    const auto assets = entry.find("assets");
    if (assets != entry.end() && assets->is_object()) {
      const auto links = assets->find("links");
      if (links != assets->end() && links->is_array()) {
        for (const Json& link : *links) {
          const auto url = string_at(link, "url");
          if (!url) throw UpdateFailure(Kind::Release, "Asset missing `url`");
          const auto name = string_at(link, "name");
          if (!name) throw UpdateFailure(Kind::Release, "Asset missing `name`");
          release.assets.push_back({*url, *name});
        }
      }
    }
    releases.push_back(std::move(release));
  }
  return releases;
}

std::optional<std::string> next_page_url(std::string_view header) {
  while (true) {
    const std::size_t open = header.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view url = header.substr(open + 1, close - open - 1);
    header.remove_prefix(close + 1);
    // The parameters run to the comma before the next link (quoted values may hold commas).
    std::size_t end = 0;
    bool in_quotes = false;
    while (end < header.size() && (in_quotes || header[end] != ',')) {
      if (header[end] == '"') in_quotes = !in_quotes;
      ++end;
    }
    if (has_rel_next(header.substr(0, end))) return std::string(url);
    header.remove_prefix(end);
  }
}

std::vector<Release> fetch_release_list(const ReleaseSource& source) {
  std::vector<Release> all;
  std::optional<std::string> url = release_list_url(source);
  for (std::size_t pages = 0; url; ++pages) {
    if (pages == source.max_pages) {
      throw UpdateFailure(Kind::Release, "the release list has more than " +
                                             std::to_string(source.max_pages) + " pages");
    }
    Page page = fetch_page(source, *url);
    for (Release& r : page.releases) all.push_back(std::move(r));
    url = std::move(page.next);
  }
  return all;
}

Release fetch_latest_release(const ReleaseSource& source) {
  Page page = fetch_page(source, release_list_url(source));
  if (page.releases.empty()) throw UpdateFailure(Kind::Release, "No releases found");
  return std::move(page.releases.front());
}

std::string debug_listing(const std::vector<Release>& releases) {
  if (releases.empty()) return "[]";
  std::string out = "[\n";
  for (const Release& r : releases) {
    out += "    Release {\n";
    out += "        name: " + text::debug_quoted(r.name) + ",\n";
    out += "        version: " + text::debug_quoted(r.version) + ",\n";
    out += "        date: " + text::debug_quoted(r.date) + ",\n";
    if (r.body) {
      out += "        body: Some(\n            " + text::debug_quoted(*r.body) + ",\n        ),\n";
    } else {
      out += "        body: None,\n";
    }
    if (r.assets.empty()) {
      out += "        assets: [],\n";
    } else {
      out += "        assets: [\n";
      for (const ReleaseAsset& a : r.assets) {
        out += "            ReleaseAsset {\n";
        out += "                download_url: " + text::debug_quoted(a.download_url) + ",\n";
        out += "                name: " + text::debug_quoted(a.name) + ",\n";
        out += "            },\n";
      }
      out += "        ],\n";
    }
    out += "    },\n";
  }
  out += "]";
  return out;
}

}  // namespace sorvanel::updater
