// How a file is cut into upload.getFile requests: the official rules want an offset that is a
// multiple of 4 KiB, a limit that is a multiple of 4 KiB dividing 1 MiB, and no part that
// crosses a 1 MiB boundary. Parts of 512 KiB at multiples of 512 KiB keep all three.
#pragma once

#include <cstdint>

namespace mtproto::client {

inline constexpr std::int32_t kDownloadPartSize = 512 * 1024;

// Whether one getFile request keeps the rules.
constexpr bool valid_file_part(std::int64_t offset, std::int32_t limit) {
  constexpr std::int64_t kAlign = 4096, kMiB = 1024 * 1024;
  return limit > 0 && offset >= 0 && limit % kAlign == 0 && kMiB % limit == 0 &&
         offset % kAlign == 0 && offset / kMiB == (offset + limit - 1) / kMiB;
}

}  // namespace mtproto::client
