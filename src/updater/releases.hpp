#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"

// The release list of a GitLab project (REST API v4), read anonymously and page by page.
namespace sorvanel::updater {

struct ReleaseAsset {
  std::string download_url;
  std::string name;
};

struct Release {
  std::string name;
  std::string version;  // the tag without a leading "v"
  std::string date;     // "created_at" as the code host gives it
  std::optional<std::string> body;
  std::vector<ReleaseAsset> assets;
};

// Where the releases live, and how much of the code host's answers is read.
struct ReleaseSource {
  std::string base_url;  // e.g. "https://gitlab.com"
  std::string owner;
  std::string repository;
  std::uint64_t max_page_bytes = 4ull << 20;
  std::size_t max_pages = 50;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds stall_timeout{30};
  std::chrono::seconds page_timeout{60};
};

// base + "/api/v4/projects/" + owner + "%2F" + repository + "/releases", names URL-encoded.
std::string release_list_url(const ReleaseSource& source);

// A GET to the code host: the updater's user agent, no credentials. The environment is
// made to name the system's certificate store first (SSL_CERT_FILE, SSL_CERT_DIR, when
// unset), for this request and every later TLS connection of the process.
http::Request code_host_request(std::string url);

// One page of the list. Throws UpdateFailure (Json, Release).
std::vector<Release> parse_release_page(std::string_view json);

// The address marked rel="next" in an HTTP Link header, if any.
std::optional<std::string> next_page_url(std::string_view link_header);

// Every page of the list, following the Link headers. Throws UpdateFailure.
std::vector<Release> fetch_release_list(const ReleaseSource& source);

// The first release of the first page: the newest. Throws UpdateFailure.
Release fetch_latest_release(const ReleaseSource& source);

// The list in an indented, multi-line form that shows every field; texts are quoted with
// control characters escaped, so nothing from the code host can steer the terminal.
std::string debug_listing(const std::vector<Release>& releases);

}  // namespace sorvanel::updater
