// How a file is cut into upload.saveFilePart / upload.saveBigFilePart requests: parts of one
// size (a multiple of 1 KiB that divides 512 KiB) but the last, numbered from 0; a file of more
// than 10 MB goes as a big file, at most 4000 parts. Parts of 512 KiB keep every rule and need
// the fewest requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mtproto::client {

inline constexpr std::int32_t kUploadPartSize = 512 * 1024;
inline constexpr std::int64_t kBigFileAbove = 10 * 1024 * 1024;
inline constexpr std::int32_t kMaxUploadParts = 4000;

// Whether every part but the last may have this size.
constexpr bool valid_upload_part_size(std::int64_t size) {
  return size > 0 && size % 1024 == 0 && (512 * 1024) % size == 0;
}

// A file saved on the home data centre, ready to be sent as a document.
struct UploadedFile {
  std::int64_t id = 0;  // the random file id the parts were saved under
  std::int32_t parts = 0;
  std::int64_t size = 0;
  bool big = false;            // saved with saveBigFilePart
  std::string name;            // the file name the document gets
  std::filesystem::path path;  // where the parts were read from (a missing part is sent again)
};

}  // namespace mtproto::client
