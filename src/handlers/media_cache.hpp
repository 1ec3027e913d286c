#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

// The bound of the media cache: the least recently used entries go first, those in use stay.
// An entry is a media file with the files made from it (its WAV, a download under way); its
// last use is the newest modification time among them, and a cache hit renews it (touch).
namespace sorvanel::handlers {

// "message-5-20" for "message-5-20.mp4", "message-5-20.mp4.wav" and "message-5-20.mp4.part":
// the name up to its first ".".
std::string cache_entry_key(const std::filesystem::path& file);

// The cache entries that running handlers use. Copies share one record; it is only touched
// from the event loop's thread.
class CacheUses {
 public:
  // Keeps one entry in use until it ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }

   private:
    friend class CacheUses;
    Lease(std::shared_ptr<std::multiset<std::string>> keys, std::string key)
        : keys_(std::move(keys)), key_(std::move(key)) {}
    void release();
    std::shared_ptr<std::multiset<std::string>> keys_;
    std::string key_;
  };

  // The entry of `file` is in use while the lease lives.
  Lease hold(const std::filesystem::path& file) const;
  bool in_use(const std::filesystem::path& file) const;

 private:
  std::shared_ptr<std::multiset<std::string>> keys_ =
      std::make_shared<std::multiset<std::string>>();
};

// Marks a cache file as used now. A failure only costs its place in the order (logged).
void touch(const std::filesystem::path& file);

// Removes the least recently used entries of `dir` that are not in use until the files there
// take at most `max_bytes`; 0 is no bound. Each removed file is logged at Info with its path and
// size; a file that cannot be read or removed is logged at Warn and the rest goes on.
void trim_cache(const std::filesystem::path& dir, std::uint64_t max_bytes, const CacheUses& uses);

}  // namespace sorvanel::handlers
