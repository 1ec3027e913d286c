// Large byte buffers kept for reuse on the thread that gave them back. A file download
// receives one big packet after another, an upload sends them; each would otherwise be a
// fresh allocation whose pages the kernel faults in and clears again, costing about as much
// as copying the data. The transport takes its buffers for large frames from here and the
// download gives each part's buffer back once it is written; every encrypted packet is
// written into one, which the sender gives back once it is sent. What is kept is bounded
// (kMaxBytes per thread), so memory stays bounded by what is in use.
#pragma once

#include <cstddef>

#include "mtproto/base/bytes.hpp"

namespace mtproto::buffer_pool {

// Buffers smaller than this are not worth keeping.
inline constexpr std::size_t kMinBytes = 64 * 1024;
// Capacity kept per thread, in all.
inline constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

// A buffer of `size` bytes whose contents are unspecified: a kept one when one is large
// enough (only bytes beyond its old size are zeroed), a new one otherwise or when `size` is
// below kMinBytes.
Bytes take(std::size_t size);

// Keeps `buffer` for a later take() on this thread if it is large and there is room.
void give_back(Bytes&& buffer) noexcept;

}  // namespace mtproto::buffer_pool
