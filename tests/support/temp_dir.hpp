#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvanel::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for checks on real files.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// Permission bits of a file (e.g. 0600).
unsigned file_mode(const std::filesystem::path& path);

}  // namespace sorvanel::testing
