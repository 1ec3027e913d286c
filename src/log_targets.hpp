#pragma once

#include <array>
#include <string_view>

// The program's log targets, the names in "[...]" of every log line. People filter the
// journal by them, so they stay as they are wherever the code of a module moves: each module
// logs under its entry here, never under a name of its own making.
namespace sorvanel::logging::target {

inline constexpr const char* program = "sorvanel";  // start-up, main wait and shutdown
inline constexpr const char* db = "sorvanel::db";
inline constexpr const char* telegram_client = "sorvanel::telegram_client";
inline constexpr const char* handlers = "sorvanel::handlers";  // the media cache and downloads
inline constexpr const char* update_handler = "sorvanel::handlers::update_handler";
inline constexpr const char* you_hander = "sorvanel::handlers::you_hander";
inline constexpr const char* whisper = "sorvanel::handlers::whisper";  // src/whisper
inline constexpr const char* fabric = "sorvanel::handlers::fabric";    // src/fabric

// All of them, in the order above.
inline constexpr std::array<std::string_view, 8> all = {
    program, db, telegram_client, handlers, update_handler, you_hander, whisper, fabric,
};

}  // namespace sorvanel::logging::target
