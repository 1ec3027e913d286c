#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log_targets.hpp"

// The program's log: one line per record on standard output,
//   2024-05-01T12:00:00.123Z INFO  [sorvanel::db] message
// with the level word coloured when colour is wanted. Each module logs under its own target.
namespace sorvanel::logging {

// What the colour decision looks at.
struct ColourInputs {
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE, unset = nullopt
  std::optional<std::string> no_color;        // NO_COLOR
  std::optional<std::string> clicolor;        // CLICOLOR
  bool stdout_is_terminal = false;
};

// The one place that decides colour: CLICOLOR_FORCE other than "0" forces it on; otherwise
// NO_COLOR (any value) turns it off; otherwise colour only on a terminal, and not when
// CLICOLOR is "0".
bool use_colour(const ColourInputs& inputs);

// The inputs as the process sees them now.
ColourInputs colour_inputs_from_environment();

// Formats one record as one line of the layout above.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  bool colour_;
};

// Sets up the shared standard-output sink, deciding colour from the environment. Loggers made
// before this call are switched over. Debug and Trace records are never written.
void setup();

// The logger of `target` (e.g. "sorvanel::db"); made on first use. Works before setup() too,
// with the colour decided from the environment at that moment.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace sorvanel::logging
