#include "whisper/transcript_language.hpp"

#include <whisper.h>

#include <algorithm>

#include "text.hpp"

namespace sorvanel::whisper {
namespace {

constexpr std::string_view english = "english";
constexpr std::string_view original = "original";

}  // namespace

const std::vector<std::string>& transcript_language_values() {
  // Read from whisper.cpp's own table: the codes are what whisper_full understands.
  static const std::vector<std::string> values = [] {
    std::vector<std::string> out{std::string(english), std::string(original)};
    for (int id = 0; id <= whisper_lang_max_id(); ++id) {
      if (const char* code = whisper_lang_str(id)) out.emplace_back(code);
    }
    return out;
  }();
  return values;
}

std::optional<std::string> transcript_language_setting(std::string_view value) {
  const std::string key(text::trim(text::ascii_lower(value)));
  const std::vector<std::string>& values = transcript_language_values();
  if (std::find(values.begin(), values.end(), key) == values.end()) return std::nullopt;
  return key;
}

std::string transcript_language_list() {
  std::string out;
  for (const std::string& value : transcript_language_values()) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

std::optional<LanguageRequest> language_request(std::string_view setting) {
  const std::optional<std::string> value = transcript_language_setting(setting);
  if (!value) return std::nullopt;
  if (*value == english) return LanguageRequest{"en", true};
  if (*value == original) return LanguageRequest{"auto", false};
  return LanguageRequest{*value, false};
}

bool english_despite_setting(const MediaTranscript& transcript, std::string_view setting) {
  if (transcript.failed() || !transcript.english_only_model) return false;
  const std::optional<LanguageRequest> request = language_request(setting);
  return request && request->language != "en";
}

}  // namespace sorvanel::whisper
