// Memory for decoded TL objects. A decoded answer is thousands of small objects made and freed
// together; the general allocator spends more time on them than the decoding does. Each thread
// keeps free lists of slots by size (16-byte steps up to kMaxPooledSize) carved from blocks that
// are kept for reuse; larger objects go to the general allocator. tl::Object's operator new and
// delete use it. An object freed on another thread than the one that made it goes to the lists
// of the thread that frees it: safe, but memory only returns to the maker when the objects
// stay on one thread, as the client's event loop keeps them.
#pragma once

#include <cstddef>

namespace mtproto::tl::detail {

inline constexpr std::size_t kMaxPooledSize = 512;

void* allocate_object(std::size_t size);
void free_object(void* p, std::size_t size) noexcept;

}  // namespace mtproto::tl::detail
