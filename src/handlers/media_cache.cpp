#include "handlers/media_cache.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "logging.hpp"

namespace sorvanel::handlers {
namespace {

namespace fs = std::filesystem;

const std::string cache_log_target = logging::target::handlers;

struct CacheFile {
  fs::path path;
  std::uint64_t size = 0;
};

struct Entry {
  std::string key;
  fs::file_time_type last_use = fs::file_time_type::min();
  std::uint64_t size = 0;
  std::vector<CacheFile> files;
};

// The regular files of `dir` by entry, with their total size in `total`.
std::vector<Entry> read_entries(const fs::path& dir, std::uint64_t& total) {
  auto log = logging::get(cache_log_target);
  std::map<std::string, Entry> by_key;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log->warn("Cannot read the media cache \"{}\": {}", dir.string(), ec.message());
    return {};
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const std::uint64_t size = it->file_size(file_ec);
    const fs::file_time_type modified =
        file_ec ? fs::file_time_type::min() : it->last_write_time(file_ec);
    if (file_ec) {
      log->warn("Cannot read \"{}\" in the media cache: {}", path.string(), file_ec.message());
      continue;
    }
    Entry& entry = by_key[cache_entry_key(path)];
    entry.key = cache_entry_key(path);
    entry.last_use = std::max(entry.last_use, modified);
    entry.size += size;
    entry.files.push_back({path, size});
    total += size;
  }
  if (ec) log->warn("Cannot read the media cache \"{}\": {}", dir.string(), ec.message());
  std::vector<Entry> entries;
  for (auto& [key, entry] : by_key) entries.push_back(std::move(entry));
  return entries;
}

}  // namespace

std::string cache_entry_key(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.substr(0, name.find('.'));
}

CacheUses::Lease& CacheUses::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    keys_ = std::move(other.keys_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void CacheUses::Lease::release() {
  if (!keys_) return;
  if (auto it = keys_->find(key_); it != keys_->end()) keys_->erase(it);
  keys_.reset();
}

CacheUses::Lease CacheUses::hold(const fs::path& file) const {
  std::string key = cache_entry_key(file);
  keys_->insert(key);
  return Lease(keys_, std::move(key));
}

bool CacheUses::in_use(const fs::path& file) const {
  return keys_->contains(cache_entry_key(file));
}

void touch(const fs::path& file) {
  std::error_code ec;
  fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
  if (ec) {
    logging::get(cache_log_target)
        ->warn("Cannot mark \"{}\" as used in the media cache: {}", file.string(), ec.message());
  }
}

void trim_cache(const fs::path& dir, std::uint64_t max_bytes, const CacheUses& uses) {
  if (max_bytes == 0) return;
  std::uint64_t total = 0;
  std::vector<Entry> entries = read_entries(dir, total);
  if (total <= max_bytes) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.last_use != b.last_use ? a.last_use < b.last_use : a.key < b.key;
  });
  auto log = logging::get(cache_log_target);
  for (const Entry& entry : entries) {
    if (total <= max_bytes) break;
    if (uses.in_use(entry.key)) continue;
    for (const CacheFile& file : entry.files) {
      std::error_code ec;
      fs::remove(file.path, ec);
      if (ec) {
        log->warn("Cannot remove \"{}\" from the media cache: {}", file.path.string(),
                  ec.message());
        continue;
      }
      total -= file.size;
      log->info("Removed \"{}\" ({} bytes) from the media cache, bound {} bytes",
                file.path.string(), file.size, max_bytes);
    }
  }
}

}  // namespace sorvanel::handlers
