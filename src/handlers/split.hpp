#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace sorvanel::handlers {

// The longest text of one Telegram message, in bytes of UTF-8.
inline constexpr std::size_t max_message_bytes = 4096;

// Cuts an answer into messages of at most `limit` bytes: each cut falls at the last
// space or line feed of its window (that character dropped), inside a word when the window
// holds none, never inside a character; spaces and line feeds after a cut are skipped. A part
// of nothing but spaces and line feeds is left out (Telegram refuses it). The parts are views
// into `text`.
std::vector<std::string_view> split_message(std::string_view text,
                                            std::size_t limit = max_message_bytes);

}  // namespace sorvanel::handlers
