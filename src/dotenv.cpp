#include "dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sorvanel::dotenv {
namespace {

// A `.env` file is a handful of settings; anything bigger is not one.
constexpr std::uintmax_t max_file_size = 1 << 20;

bool is_key_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_key_char(char c) {
  return is_key_start(c) || (c >= '0' && c <= '9') || c == '.';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// What a file that is not a regular one is, for the warning.
const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Variables run() {
    Variables out;
    while (pos_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (s_[pos_] == '#') {
        skip_rest_of_line();
        continue;
      }
      auto entry = parse_entry();
      if (!entry) break;  // a bad line ends the file
      out.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  std::optional<std::pair<std::string, std::string>> parse_entry() {
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    if (pos_ >= s_.size() || !is_key_start(s_[pos_])) return std::nullopt;
    const std::size_t key_start = pos_;
    while (pos_ < s_.size() && is_key_char(s_[pos_])) ++pos_;
    std::string key(s_.substr(key_start, pos_ - key_start));
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '=') return std::nullopt;
    ++pos_;
    skip_blanks();

    std::optional<std::string> value;
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      value = single_quoted();
    } else if (pos_ < s_.size() && s_[pos_] == '"') {
      value = double_quoted();
    } else {
      value = unquoted();
    }
    if (!value) return std::nullopt;
    // After a quoted value only blanks and a comment may follow on the line.
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '#') skip_rest_of_line();
    if (!at_line_end()) return std::nullopt;
    skip_line_end();
    return std::pair{std::move(key), std::move(*value)};
  }

  std::optional<std::string> single_quoted() {
    const std::size_t close = s_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string value(s_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return value;
  }

  std::optional<std::string> double_quoted() {
    std::string value;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return value;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      if (++pos_ >= s_.size()) return std::nullopt;
      switch (s_[pos_]) {
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case '$':
          value += '$';
          break;
        default:
          return std::nullopt;  // unknown escape
      }
    }
    return std::nullopt;  // no closing quote
  }

  std::optional<std::string> unquoted() {
    const std::size_t start = pos_;
    while (!at_line_end()) {
      if (s_[pos_] == '#' && pos_ > start && is_blank(s_[pos_ - 1])) break;
      ++pos_;
    }
    std::size_t end = pos_;
    while (end > start && is_blank(s_[end - 1])) --end;
    if (pos_ < s_.size() && s_[pos_] == '#') skip_rest_of_line();
    return std::string(s_.substr(start, end - start));
  }

  bool at_line_end() const {
    if (pos_ >= s_.size() || s_[pos_] == '\n') return true;
    return s_[pos_] == '\r' && (pos_ + 1 == s_.size() || s_[pos_ + 1] == '\n');
  }
  void skip_line_end() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  }
  void skip_rest_of_line() {
    while (!at_line_end()) ++pos_;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Variables parse(std::string_view content) {
  return Parser(content).run();
}

std::optional<std::filesystem::path> find(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    std::filesystem::path candidate = dir / ".env";
    // A directory of that name (a Python virtual environment, say) is passed by; anything
    // else is the file, and load() refuses it unless it is a regular one.
    const std::filesystem::file_status status = std::filesystem::status(candidate, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return candidate;
    }
    if (!dir.has_relative_path()) return std::nullopt;  // reached the root
    dir = dir.parent_path();
  }
}

std::optional<std::string> distrust(unsigned mode, unsigned owner, unsigned user) {
  std::vector<std::string> reasons;
  if ((mode & 022) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    reasons.push_back(std::string("it is writable by group or others (mode ") + octal + ")");
  }
  if (owner != 0 && owner != user) {
    reasons.push_back("it belongs to user " + std::to_string(owner) +
                      ", neither root nor the user running the program (" + std::to_string(user) +
                      ")");
  }
  if (reasons.empty()) return std::nullopt;
  std::string why = reasons[0];
  for (std::size_t i = 1; i < reasons.size(); ++i) why += ", and " + reasons[i];
  return why;
}

std::optional<std::string> load() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  const auto path = find(cwd);
  if (!path) return std::nullopt;
  const auto refused = [&](const std::string& why) {
    return "Ignoring the .env file \"" + path->string() + "\": " + why;
  };
  // The checks and the read look at the one file that was opened. O_NONBLOCK: opening a FIFO
  // (or a device) put in its place must not wait for a writer; a regular file ignores it.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    // Gone since it was found: as if it had never been there.
    if (error == ENOENT) return std::nullopt;
    return refused(std::string("it cannot be opened (") + std::strerror(error) + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode))
    return refused(std::string("it is not a regular file (") + file_kind(st.st_mode) + ")");
  if (const auto why = distrust(st.st_mode, st.st_uid, ::geteuid())) return refused(*why);
  if (static_cast<std::uintmax_t>(st.st_size) > max_file_size) return std::nullopt;
  std::string content;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_file_size) return std::nullopt;
  }
  for (const auto& [key, value] : parse(content)) {
    // A value with a NUL byte cannot be an environment value; setenv() would cut it short.
    if (value.find('\0') != std::string::npos) break;
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return std::nullopt;
}

}  // namespace sorvanel::dotenv
