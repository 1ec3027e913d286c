#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// The download's progress line, drawn in place on a terminal:
//   [00:00:03] [=================>----------------------] 1.50 MiB/3.20 MiB (4s)
namespace sorvanel::updater {

// One rendering of the line for these figures. An unknown total shows "?" and an empty bar.
std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t bytes,
                          std::optional<std::uint64_t> total);

// A byte count in binary units: "512 B", "1.50 KiB", "3.20 MiB".
std::string human_bytes(std::uint64_t bytes);

class ProgressBar {
 public:
  // Draws on `out` only when `visible` (a terminal); otherwise every call does nothing.
  ProgressBar(std::FILE* out, bool visible);

  // New figures; the line is redrawn at most ten times a second.
  void update(std::uint64_t bytes, std::optional<std::uint64_t> total);
  // Draws the last figures and ends the line.
  void finish();

 private:
  void draw();

  std::FILE* out_;
  bool visible_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  std::uint64_t bytes_ = 0;
  std::optional<std::uint64_t> total_;
};

}  // namespace sorvanel::updater
