#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Debian's `minisign` program, run by tests to make keys and signatures in the real format.
namespace sorvanel::testing {

struct MinisignKey {
  std::filesystem::path secret_key_file;
  std::string public_key;  // the base64 line
};

// A new key pair without a password, its files in `dir`.
MinisignKey minisign_generate(const std::filesystem::path& dir);

// Signs `file` into `file` + ".minisig" (prehashed unless `legacy`) and returns that text.
// An empty `trusted_comment` leaves minisign's own (timestamp and file name).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          bool legacy = false, const std::string& trusted_comment = "");

// Runs a program with these arguments (no shell) and throws unless it exits with 0 within
// 30 s; its output goes to the test's own.
void run_program(const std::vector<std::string>& argv);

}  // namespace sorvanel::testing
