#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompt.hpp"
#include "updater/releases.hpp"
#include "updater/update_failure.hpp"

// The self-update: at start, before anything else, look for a newer release of the program on
// its maker's code host and, when the user agrees, download it, check its minisign signature
// (whose trusted comment must name that release) against the maker's public key and put it in
// place of the running executable. The running process goes on with the old code; the new one
// runs from the next start.
namespace sorvanel::updater {

struct Options {
  ReleaseSource source;    // code host, owner "vemk", repository "sorvanel", read limits
  std::string public_key;  // base64 minisign public key that releases must be signed with
  std::string executable_name = "sorvanel";
  std::string current_version = SORVANEL_VERSION;
  std::string target = SORVANEL_TARGET_TRIPLE;
  std::filesystem::path executable;  // the file to replace
  Console console;                   // the dialogue's output and the answer's input
  bool show_progress = false;        // draw the download's progress line (on a terminal)
  std::uint64_t max_asset_bytes = 512ull << 20;
  std::uint64_t max_signature_bytes = 8 * 1024;
  std::chrono::seconds download_stall_timeout{60};
  std::chrono::seconds download_timeout{3600};
};

// Runs the check and, when confirmed, the update, printing the dialogue. Returns the version
// of the final status: the current one when nothing was replaced, else the new release's.
// Throws UpdateFailure; the executable is then left as it was.
std::string update(const Options& options);

// The program's step before everything else: loads the `.env` file, reads the settings and,
// unless SORVANEL_SELF_UPDATE is "off", runs update() on the running executable with the
// standard streams. Returns why the check was skipped, for the log, when the executable
// belongs to the Debian package or no release key is known. Throws Error with the
// description the program logs.
std::optional<std::string> update();

// The trusted comment a release's signature must carry: "sorvanel v0.6.0 <target>".
std::string release_comment(std::string_view executable_name, std::string_view version,
                            std::string_view target);

// True for an executable in /usr/bin or /usr/sbin, where only the package manager installs:
// such a file is replaced by the package's upgrades, never by the self-update.
bool managed_by_package(const std::filesystem::path& executable);

// The asset to download for `target`: the first whose name holds the target, else the first
// whose name holds both "linux" and "x86_64". Signature files (".minisig") are never chosen.
std::optional<ReleaseAsset> choose_asset(const std::vector<ReleaseAsset>& assets,
                                         std::string_view target);

// "zip", "tar", "tgz" or "tar.gz" when the asset's name ends in that archive extension.
std::optional<std::string> archive_extension(std::string_view asset_name);

// Puts `replacement` in place of `executable` (symbolic links resolved) by copying it to a
// temporary file in the same directory, with the executable's permission bits, and renaming
// it over the executable. On failure the executable is unchanged and no temporary is left.
void replace_executable(const std::filesystem::path& replacement,
                        const std::filesystem::path& executable);

}  // namespace sorvanel::updater
