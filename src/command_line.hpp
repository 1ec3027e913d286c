#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// What the program answers on its command line: `--help` and `--version` print and end the
// run without touching the network or the data directory; anything else is a usage error.
// Without arguments the program runs.
namespace sorvanel::command_line {

// Exit status of a command line that is not understood.
inline constexpr int usage_status = 2;

// The banner: "Sorvanel v<version> running on <target> - Compiled on <target>." and a line feed.
std::string banner();

// The text of --help: what the program does, the data directory below `working_dir`, the
// settings it reads.
std::string help_text(const std::filesystem::path& working_dir);

// Handles the arguments after the program's name. Returns the exit status when the command
// line was answered here (printed on `out`, or the usage on `err`), nullopt when the program
// is to run.
std::optional<int> handle(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace sorvanel::command_line
