#include "logging.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "fabric/fabric.hpp"
#include "whisper/log.hpp"

namespace sorvanel::logging {
namespace {

// The program's log targets, spelled out: people filter the journal by them, so a refactor
// that moves a module must not change its target.
TEST(LogTargets, AreTheProgramsList) {
  const std::vector<std::string_view> targets(target::all.begin(), target::all.end());
  EXPECT_EQ(targets, (std::vector<std::string_view>{
                         "sorvanel",
                         "sorvanel::db",
                         "sorvanel::telegram_client",
                         "sorvanel::handlers",
                         "sorvanel::handlers::update_handler",
                         "sorvanel::handlers::you_hander",
                         "sorvanel::handlers::whisper",
                         "sorvanel::handlers::fabric",
                     }));
  // Fabric and the transcription live in src/fabric and src/whisper; their targets stay below
  // the handlers.
  EXPECT_STREQ(fabric::log_target, "sorvanel::handlers::fabric");
  EXPECT_EQ(whisper::log()->name(), "sorvanel::handlers::whisper");
}

TEST(ColourRule, Table) {
  using S = std::optional<std::string>;
  const S unset;
  struct Case {
    S force, no_color, clicolor;
    bool tty;
    bool colour;
  };
  const Case cases[] = {
      // Nothing set: a terminal decides.
      {unset, unset, unset, true, true},
      {unset, unset, unset, false, false},
      // CLICOLOR_FORCE other than "0" wins over everything.
      {S("1"), unset, unset, false, true},
      {S(""), unset, unset, false, true},
      {S("1"), S("1"), S("0"), false, true},
      {S("0"), unset, unset, false, false},
      {S("0"), unset, unset, true, true},
      // NO_COLOR, whatever its value, turns colour off unless forced.
      {unset, S("1"), unset, true, false},
      {unset, S(""), unset, true, false},
      {S("0"), S("1"), unset, true, false},
      // CLICOLOR="0" turns it off on a terminal; other values leave it on.
      {unset, unset, S("0"), true, false},
      {unset, unset, S("1"), true, true},
      {unset, unset, S(""), true, true},
      {unset, unset, S("1"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_colour({c.force, c.no_color, c.clicolor, c.tty}), c.colour)
        << "CLICOLOR_FORCE=" << c.force.value_or("(unset)")
        << " NO_COLOR=" << c.no_color.value_or("(unset)")
        << " CLICOLOR=" << c.clicolor.value_or("(unset)") << " tty=" << c.tty;
  }
}

std::string format_line(bool colour, spdlog::level::level_enum level,
                        std::chrono::system_clock::time_point time) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, "sorvanel::db", level, "the message");
  spdlog::memory_buf_t out;
  LineFormatter(colour).format(msg, out);
  return fmt::to_string(out);
}

TEST(LineLayout, UtcTimestampPaddedLevelTargetMessage) {
  // 2024-05-01T12:00:00.123Z
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
  struct Case {
    spdlog::level::level_enum level;
    std::string plain;
    std::string coloured;
  };
  const Case cases[] = {
      {spdlog::level::err, "ERROR", "\x1b[31mERROR\x1b[0m"},
      {spdlog::level::warn, "WARN ", "\x1b[33mWARN \x1b[0m"},
      {spdlog::level::info, "INFO ", "\x1b[36mINFO \x1b[0m"},
      {spdlog::level::debug, "DEBUG", "\x1b[35mDEBUG\x1b[0m"},
      {spdlog::level::trace, "TRACE", "TRACE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(false, c.level, time),
              "2024-05-01T12:00:00.123Z " + c.plain + " [sorvanel::db] the message\n");
    EXPECT_EQ(format_line(true, c.level, time),
              "2024-05-01T12:00:00.123Z " + c.coloured + " [sorvanel::db] the message\n");
  }
  // Whole seconds keep their three zeros.
  EXPECT_EQ(format_line(false, spdlog::level::info,
                        std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00.000Z INFO  [sorvanel::db] the message\n");
}

TEST(Loggers, OnePerTargetAtInfo) {
  auto db = get("sorvanel::db");
  EXPECT_EQ(db, get("sorvanel::db"));
  EXPECT_NE(db, get("sorvanel"));
  EXPECT_EQ(db->level(), spdlog::level::info);
  EXPECT_FALSE(db->should_log(spdlog::level::debug));
}

}  // namespace
}  // namespace sorvanel::logging
