#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The optional `.env` file: variables for the process environment, for people who would
// rather keep their settings in a file than export them.
namespace sorvanel::dotenv {

using Variables = std::vector<std::pair<std::string, std::string>>;

// The variables of a `.env` text, in file order, up to the first line that cannot be
// parsed (that line and everything after it are ignored).
//
// Syntax: `KEY=VALUE` lines, optionally prefixed by `export `; blank lines and lines starting
// with `#` are skipped. Values may be unquoted (ends at the line end or at ` #`, surrounding
// blanks removed), single-quoted (taken literally) or double-quoted (with the escapes \n, \r,
// \t, \", \\ and \$); quoted values may span lines.
Variables parse(std::string_view content);

// The first `.env` found in `start` or one of its parents, if any: whatever is there under
// that name but a directory, so that load() can refuse a FIFO or a device.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Why a `.env` file with permission bits `mode` that belongs to user `owner` may not be
// trusted by the program running as user `user`, or nothing when it may: a file that others
// than its owner may write, or that belongs to neither root nor `user`, could hand the program
// settings (addresses, keys, credentials) that its user never wrote. Texts like
// "it is writable by group or others (mode 0664)".
std::optional<std::string> distrust(unsigned mode, unsigned owner, unsigned user);

// Finds the `.env` file from the working directory upwards and sets each of its variables in
// the process environment unless a variable of that name is already set. A missing or
// oversized file is ignored, as is everything from a bad line on. A file that cannot be
// opened, that is no regular file (a FIFO, a device; it is opened without waiting) or that
// distrust() refuses is not read at all: the result is then the warning for the log, naming
// the file and why (the logger may not exist yet, so the caller writes it).
[[nodiscard]] std::optional<std::string> load();

}  // namespace sorvanel::dotenv
