#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Small whole-file helpers shared by the modules that keep files in ./data or read files of
// other programs.
namespace sorvanel::files {

// The path in double quotes, the way log lines and errors show paths.
std::string quoted(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes`. Errors start with `context`:
// "<context>: <system message> (os error N)" or "<context>: larger than N bytes".
std::string read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                         const std::string& context);

// Writes all of `bytes` to `fd`; errors are "<context>: <system message> (os error N)".
void write_all(int fd, std::string_view bytes, const std::string& context);

// Replaces `path` with a file of `content`, mode 0600: written to a temporary file beside it,
// synced and renamed over it, so that a reader sees the old content or the new, never a part.
// Errors name the file: "cannot write \"<tmp>\": ..." or "cannot replace \"<path>\": ...".
void write_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace sorvanel::files
