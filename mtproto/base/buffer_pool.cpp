#include "mtproto/base/buffer_pool.hpp"

#include <utility>

namespace mtproto::buffer_pool {
namespace {

struct Kept {
  std::vector<Bytes> buffers;
  std::size_t bytes = 0;  // their capacity in all
};

Kept& kept() {
  thread_local Kept pool;
  return pool;
}

}  // namespace

Bytes take(std::size_t size) {
  // A small buffer is not kept, nor worth a kept one: shrunk to it, a big buffer would be
  // cleared again when a big request takes it back.
  if (size < kMinBytes) return Bytes(size);
  Kept& pool = kept();
  // The smallest buffer that fits, so that a big one stays for a big request.
  auto best = pool.buffers.end();
  for (auto it = pool.buffers.begin(); it != pool.buffers.end(); ++it) {
    if (it->capacity() >= size &&
        (best == pool.buffers.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  Bytes buffer;
  if (best != pool.buffers.end()) {
    buffer = std::move(*best);
    pool.buffers.erase(best);
    pool.bytes -= buffer.capacity();
  }
  buffer.resize(size);
  return buffer;
}

void give_back(Bytes&& buffer) noexcept {
  Kept& pool = kept();
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinBytes || pool.bytes + capacity > kMaxBytes) return;
  try {
    pool.buffers.push_back(std::move(buffer));
  } catch (...) {
    return;  // no room for one more entry: the buffer is simply freed
  }
  pool.bytes += capacity;
}

}  // namespace mtproto::buffer_pool
