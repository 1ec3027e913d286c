#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "handlers/message_key.hpp"

// What the program has done with messages, kept across restarts in ./data/sorvanel.ledger:
// the messages it has finished (answered, or found to need no answer) and the messages it has
// posted itself. A finished message is never handled again, whatever brings it back (a
// difference at start-up, a repeated one, a gap refill), and the program's own posts are never
// read as the user's commands or as a watched chat's content.
namespace sorvanel::handlers {

class Ledger {
 public:
  enum class Kind : char { finished = 'f', posted = 'p' };
  struct Entry {
    Kind kind;
    MessageKey key;
  };

  static constexpr std::size_t default_capacity = 10'000;

  // "./data/sorvanel.ledger".
  static std::filesystem::path default_path();

  // Loads the file at `path`, or starts empty when there is none. Only the newest `capacity`
  // entries are kept. Throws Error naming the file when it cannot be read or is not a ledger.
  static Ledger open(std::filesystem::path path, std::size_t capacity = default_capacity);

  bool finished(const MessageKey& key) const { return finished_.contains(key); }
  bool posted(const MessageKey& key) const { return posted_.contains(key); }
  // Either: the message needs nothing more from the program.
  bool known(const MessageKey& key) const { return finished(key) || posted(key); }

  // Adds the entries and writes the file at once (atomically, mode 0600), dropping the
  // oldest entries beyond the capacity. A failed write is logged at Warn; the entries stay
  // in memory and go out with the next write.
  void record(const std::vector<Entry>& entries);
  void record_finished(const MessageKey& key) { record({{Kind::finished, key}}); }
  void record_posted(const MessageKey& key) { record({{Kind::posted, key}}); }

  std::size_t size() const { return order_.size(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  Ledger(std::filesystem::path path, std::size_t capacity);
  void add(const Entry& entry);
  std::string serialise() const;

  std::filesystem::path path_;
  std::size_t capacity_;
  std::deque<Entry> order_;  // oldest first
  std::set<MessageKey> finished_;
  std::set<MessageKey> posted_;
};

}  // namespace sorvanel::handlers
