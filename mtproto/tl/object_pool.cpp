#include "mtproto/tl/object_pool.hpp"

#include <array>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SORVANEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVANEL_ASAN 1
#endif
#endif

#ifdef SORVANEL_ASAN
#include <sanitizer/asan_interface.h>
// A freed slot is poisoned until it is handed out again: a use after free still shows.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace mtproto::tl::detail {
namespace {

constexpr std::size_t kGranule = alignof(std::max_align_t);
constexpr std::size_t kClasses = kMaxPooledSize / kGranule;
constexpr std::size_t kBlockSize = 64 * 1024;

// Every block ever carved, for the whole program: the memory stays reachable (and reusable by
// the thread that frees into it) after the thread that carved it ends.
struct Blocks {
  std::mutex mutex;
  std::vector<void*> all;
};
Blocks& blocks() {
  static Blocks* b = new Blocks;  // never destroyed: objects may be freed during exit
  return *b;
}

struct FreeSlot {
  FreeSlot* next;
};

struct ThreadPool {
  std::array<FreeSlot*, kClasses> free{};
  char* carve = nullptr;  // the rest of the current block
  std::size_t left = 0;

  [[gnu::noinline]] void* carve_slot(std::size_t bytes) {
    if (left < bytes) {
      carve = static_cast<char*>(::operator new(kBlockSize));
      left = kBlockSize;
      POOL_POISON(carve, kBlockSize);
      Blocks& b = blocks();
      const std::lock_guard lock(b.mutex);
      b.all.push_back(carve);
    }
    void* slot = carve;
    carve += bytes;
    left -= bytes;
    return slot;
  }
};

thread_local ThreadPool pool;

std::size_t class_of(std::size_t size) {
  return (size + kGranule - 1) / kGranule - 1;
}

}  // namespace

void* allocate_object(std::size_t size) {
  if (size == 0 || size > kMaxPooledSize) return ::operator new(size);
  const std::size_t c = class_of(size);
  const std::size_t bytes = (c + 1) * kGranule;
  FreeSlot* slot = pool.free[c];
  if (slot != nullptr) {
    POOL_UNPOISON(slot, bytes);
    pool.free[c] = slot->next;
    return slot;
  }
  void* fresh = pool.carve_slot(bytes);
  POOL_UNPOISON(fresh, bytes);
  return fresh;
}

void free_object(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size == 0 || size > kMaxPooledSize) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = class_of(size);
  auto* slot = static_cast<FreeSlot*>(p);
  slot->next = pool.free[c];
  pool.free[c] = slot;
  POOL_POISON(slot, (c + 1) * kGranule);
}

}  // namespace mtproto::tl::detail
