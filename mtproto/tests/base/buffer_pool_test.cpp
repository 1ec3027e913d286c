#include "mtproto/base/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mtproto {
namespace {

// The pool is per thread: each test runs on a fresh thread, so that it starts empty.
template <class F>
void on_fresh_thread(F f) {
  std::thread(f).join();
}

TEST(BufferPoolTest, AGivenBackBufferServesTheNextRequestThatFits) {
  on_fresh_thread([] {
    Bytes part = buffer_pool::take(512 * 1024);
    EXPECT_EQ(part.size(), 512u * 1024);
    const std::uint8_t* memory = part.data();
    buffer_pool::give_back(std::move(part));
    EXPECT_EQ(buffer_pool::take(600 * 1024).size(), 600u * 1024);  // too big for it
    EXPECT_NE(buffer_pool::take(100).data(), memory);              // too small to take it
    Bytes again = buffer_pool::take(500 * 1024);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(again.size(), 500u * 1024);
  });
}

TEST(BufferPoolTest, KeepsNoMoreThanItsBound) {
  on_fresh_thread([] {
    constexpr std::size_t kSize = 1024 * 1024;
    constexpr std::size_t kKept = buffer_pool::kMaxBytes / kSize;
    std::vector<Bytes> taken;
    std::vector<const std::uint8_t*> memory;
    for (std::size_t i = 0; i < kKept + 3; ++i) {
      taken.push_back(buffer_pool::take(kSize));
      memory.push_back(taken.back().data());
    }
    // Those beyond the bound stay with the caller (and are freed by it).
    for (Bytes& buffer : taken) buffer_pool::give_back(std::move(buffer));
    std::vector<Bytes> again;
    std::size_t reused = 0;
    for (std::size_t i = 0; i < kKept + 3; ++i) {
      again.push_back(buffer_pool::take(kSize));
      for (const std::uint8_t* p : memory) reused += again.back().data() == p ? 1 : 0;
    }
    EXPECT_EQ(reused, kKept);
  });
}

}  // namespace
}  // namespace mtproto
