#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/media_transcript.hpp"

// The language a transcript is written in, as the user sets it: "english" (the speech
// translated into English, the recogniser's first behaviour), "original" (the spoken language,
// detected) or a language code that whisper.cpp knows ("de", "ru"). No whisper.cpp include:
// the data store and the commands use it.
namespace sorvanel::whisper {

// The setting's normal form (trimmed, lower-case), or nothing for a value that is none of the
// accepted ones. Case-insensitive: " DE " gives "de".
std::optional<std::string> transcript_language_setting(std::string_view value);

// The accepted values: "english", "original", then whisper.cpp's codes in its own order.
const std::vector<std::string>& transcript_language_values();

// The accepted values as a text for an answer or an error: "english, original, en, zh, ...".
std::string transcript_language_list();

// What the recogniser is asked for a setting: the language to use ("auto": detect it) and
// whether to translate into English. Nothing for a value that is not accepted.
struct LanguageRequest {
  std::string language;
  bool translate = false;
  bool operator==(const LanguageRequest&) const = default;
};
std::optional<LanguageRequest> language_request(std::string_view setting);

// Whether a transcript is in English only because its model knows no other language, while
// the setting asked for another one ("original", or a code other than "en").
bool english_despite_setting(const MediaTranscript& transcript, std::string_view setting);

}  // namespace sorvanel::whisper
