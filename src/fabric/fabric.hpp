#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log_targets.hpp"
#include "settings.hpp"

// The external `fabric` tool: a verified copy of its release executable cached in ./data,
// its interactive first-run setup, and runs of it whose standard output is the answer.
namespace sorvanel::fabric {

inline constexpr const char* log_target = logging::target::fabric;

// The release asset for this platform, also the name of the cached copy in ./data.
inline constexpr const char* asset_name = "fabric-linux-amd64";

// The SHA-256 digest, in lower-case hex, that a release's metadata (the release API's JSON)
// lists for our asset. Throws Error saying what is missing.
std::string release_asset_digest(std::string_view metadata);

// The executable could not be provided: the cached copy is missing and the download, its
// verification or its move into place failed.
class ProvisionError : public Error {
 public:
  using Error::Error;
};

// Returns "./data/fabric-linux-amd64", downloading the latest release first when nothing is
// there. The download lands in a temporary file in ./data and is renamed into place only
// after its SHA-256 matched the pinned digest (settings) or else the digest that the release
// metadata lists for the asset; only then is it made executable (0755). Throws
// ProvisionError, or the cancellation when the awaiting coroutine is cancelled.
boost::asio::awaitable<std::filesystem::path> download_fabric_binary(const Settings& settings);

// What the program reads from Fabric's own configuration file.
struct FabricEnv {
  std::string default_vendor;
  std::string default_model;
  // The file has a YOUTUBE_API_KEY line; its value is a credential and is never kept.
  bool youtube_api_key_defined = false;
  bool operator==(const FabricEnv&) const = default;
};

// $HOME/.config/fabric/.env, with "." in place of an unset (or empty) HOME.
std::filesystem::path config_path();

// Reads Fabric's configuration file: "KEY=value" lines, split at the first "=", both sides
// trimmed, the last line of a key wins; nothing else has a meaning. Throws when the file
// cannot be read, is not UTF-8, or lacks DEFAULT_VENDOR or DEFAULT_MODEL.
boost::asio::awaitable<FabricEnv> parse_env_file(std::filesystem::path path);

// Makes sure Fabric is configured: when its configuration file is missing, runs
// `fabric --setup` in the foreground (its questions and the user's answers go through the
// terminal, its output lines are relayed to standard output), then reads the file.
boost::asio::awaitable<FabricEnv> fabric_setup(const Settings& settings);

// What start-up asks of Fabric: its set-up, then one pattern update, whose failed run only
// costs the update. An executable that cannot be provided ends it with an error that says
// how to go on (a pinned digest, an executable put in place, or Fabric switched off).
boost::asio::awaitable<void> prepare_at_start(const Settings& settings);

// The environment every Fabric child gets: `environment` ("NAME=value" entries, as environ
// holds them) without the Telegram application credentials (TELEGRAM_API_ID,
// TELEGRAM_API_HASH) and the program's own settings (SORVANEL_*), none of which Fabric needs.
std::vector<std::string> child_environment(const char* const* environment);

// A run stopped at the time limit or for writing more than the output bound: what it wrote
// is only the beginning of an answer, so it is a failed run rather than an answer.
class RunCutOff : public Error {
 public:
  using Error::Error;
};

// Runs fabric with `args` (each one argument, never through a shell), empty standard input,
// and returns its standard output, invalid UTF-8 replaced by U+FFFD. A failing exit status is
// logged, not thrown. Throws RunCutOff (after logging) when the run was stopped at the time
// limit (settings) or for writing more than 64 MiB, and another Error when the executable
// cannot be provided or started.
boost::asio::awaitable<std::string> execute_fabric_command(const Settings& settings,
                                                           std::vector<std::string> args);

boost::asio::awaitable<std::string> models(const Settings& settings);
boost::asio::awaitable<std::string> patterns(const Settings& settings);
boost::asio::awaitable<std::string> change_default_model(const Settings& settings,
                                                         std::string model);

}  // namespace sorvanel::fabric
