#include "blocking.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

namespace sorvanel {
namespace {

std::mutex pool_mutex;
std::unique_ptr<boost::asio::thread_pool> pool;

}  // namespace

void start_blocking_workers(std::size_t count) {
  std::lock_guard lock(pool_mutex);
  if (!pool) pool = std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, count));
}

void join_blocking_workers() {
  std::unique_ptr<boost::asio::thread_pool> ending;
  {
    std::lock_guard lock(pool_mutex);
    ending = std::move(pool);
  }
  if (ending) ending->join();
}

namespace detail {
void post_to_workers(std::function<void()> job) {
  start_blocking_workers();
  std::lock_guard lock(pool_mutex);
  boost::asio::post(*pool, [job = std::move(job)] {
    job();
    // OpenSSL keeps per-thread state (through libcurl and our hashing); the pool's threads end
    // without telling it, so it is released after each job and made again when needed.
    OPENSSL_thread_stop();
  });
}
}  // namespace detail

}  // namespace sorvanel
