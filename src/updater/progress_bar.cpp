#include "updater/progress_bar.hpp"

#include <cinttypes>

namespace sorvanel::updater {
namespace {

constexpr std::size_t bar_width = 40;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

std::string two_digits(std::int64_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

std::string clock_time(std::chrono::milliseconds elapsed) {
  const std::int64_t s = elapsed.count() / 1000;
  return two_digits(s / 3600) + ":" + two_digits(s / 60 % 60) + ":" + two_digits(s % 60);
}

// The remaining time in its largest unit: "4s", "3m", "2h", "1d".
std::string short_duration(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string eta(std::chrono::milliseconds elapsed, std::uint64_t bytes,
                std::optional<std::uint64_t> total) {
  if (!total) return "?";
  if (bytes >= *total) return "0s";
  if (bytes == 0 || elapsed.count() <= 0) return "?";
  const double rate = static_cast<double>(bytes) / static_cast<double>(elapsed.count());
  const double remaining_ms = static_cast<double>(*total - bytes) / rate;
  return short_duration(static_cast<std::uint64_t>(remaining_ms / 1000.0));
}

std::string bar(std::uint64_t bytes, std::optional<std::uint64_t> total) {
  std::size_t filled = 0;
  if (total && *total > 0) {
    filled = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, *total) * bar_width / *total);
  } else if (total) {
    filled = bar_width;  // nothing to download is a download complete
  }
  if (filled >= bar_width) return std::string(bar_width, '=');
  return std::string(filled, '=') + ">" + std::string(bar_width - filled - 1, '-');
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
  return text;
}

std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t bytes,
                          std::optional<std::uint64_t> total) {
  return "[" + clock_time(elapsed) + "] [" + bar(bytes, total) + "] " + human_bytes(bytes) + "/" +
         (total ? human_bytes(*total) : "?") + " (" + eta(elapsed, bytes, total) + ") ";
}

ProgressBar::ProgressBar(std::FILE* out, bool visible)
    : out_(out), visible_(visible), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::update(std::uint64_t bytes, std::optional<std::uint64_t> total) {
  bytes_ = bytes;
  total_ = total;
  if (!visible_) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_draw_ && now - *last_draw_ < redraw_interval) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::finish() {
  if (!visible_) return;
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::draw() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  // Back to the line's start, the new figures, then clear what a longer line left behind.
  const std::string line = "\r" + progress_line(elapsed, bytes_, total_) + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace sorvanel::updater
