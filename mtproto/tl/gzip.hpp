#pragma once

#include <cstddef>
#include <span>

#include "mtproto/tl/types.hpp"

namespace mtproto::tl {

// Inflates gzip (or zlib) data, refusing output larger than `max_size`: a bomb in a
// gzip_packed answer costs at most that much memory. Throws tl::TlError(bad_gzip or
// limit_exceeded).
Bytes gunzip(std::span<const std::uint8_t> data, std::size_t max_size);

// Compresses data in the gzip format (for gzip_packed requests and tests).
Bytes gzip(std::span<const std::uint8_t> data);

}  // namespace mtproto::tl
