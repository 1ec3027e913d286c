#include "handlers/ledger.hpp"

#include <charconv>
#include <string_view>

#include "error.hpp"
#include "files.hpp"
#include "logging.hpp"

namespace sorvanel::handlers {
namespace {

// The first line names the format and its version; each further line is one entry,
// "<kind> <chat id> <message id>", oldest first.
constexpr std::string_view header = "sorvanel-ledger 1";
// Far more than the capacity's worth of lines (each at most 33 bytes).
constexpr std::size_t max_file_size = 4 << 20;

const std::string log_target = logging::target::handlers;

template <class Int>
bool parse_int(std::string_view text, Int& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_entry(std::string_view line, Ledger::Entry& entry) {
  if (line.size() < 5 || line[1] != ' ') return false;
  if (line[0] == 'f') {
    entry.kind = Ledger::Kind::finished;
  } else if (line[0] == 'p') {
    entry.kind = Ledger::Kind::posted;
  } else {
    return false;
  }
  line.remove_prefix(2);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  return parse_int(line.substr(0, space), entry.key.chat_id) &&
         parse_int(line.substr(space + 1), entry.key.message_id);
}

}  // namespace

std::filesystem::path Ledger::default_path() {
  return "./data/sorvanel.ledger";
}

Ledger::Ledger(std::filesystem::path path, std::size_t capacity)
    : path_(std::move(path)), capacity_(capacity == 0 ? 1 : capacity) {}

Ledger Ledger::open(std::filesystem::path path, std::size_t capacity) {
  Ledger ledger(std::move(path), capacity);
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(ledger.path_, missing))) {
    return ledger;
  }
  const std::string content = files::read_bounded(
      ledger.path_, max_file_size, "Unable to read the ledger " + files::quoted(ledger.path_));
  const std::string invalid = "Invalid ledger " + files::quoted(ledger.path_) + ": ";
  std::string_view rest = content;
  std::size_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) throw Error(invalid + "its last line is cut off");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++line_number;
    if (line_number == 1) {
      if (line != header) throw Error(invalid + "not a ledger of this version");
      continue;
    }
    Entry entry{};
    if (!parse_entry(line, entry)) {
      throw Error(invalid + "line " + std::to_string(line_number) + " is no entry");
    }
    ledger.add(entry);
  }
  if (line_number == 0) throw Error(invalid + "empty");
  return ledger;
}

void Ledger::add(const Entry& entry) {
  std::set<MessageKey>& set = entry.kind == Kind::finished ? finished_ : posted_;
  if (!set.insert(entry.key).second) return;
  order_.push_back(entry);
  while (order_.size() > capacity_) {
    const Entry& oldest = order_.front();
    (oldest.kind == Kind::finished ? finished_ : posted_).erase(oldest.key);
    order_.pop_front();
  }
}

std::string Ledger::serialise() const {
  std::string out(header);
  out += '\n';
  for (const Entry& entry : order_) {
    out += static_cast<char>(entry.kind);
    out += ' ';
    out += std::to_string(entry.key.chat_id);
    out += ' ';
    out += std::to_string(entry.key.message_id);
    out += '\n';
  }
  return out;
}

void Ledger::record(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) add(entry);
  try {
    files::write_atomically(path_, serialise());
  } catch (const std::exception& e) {
    logging::get(log_target)
        ->warn("Failed to save the ledger {}: {}", files::quoted(path_), e.what());
  }
}

}  // namespace sorvanel::handlers
