#pragma once

#include <string>
#include <utility>

// What a transcription of media gives its callers. Kept free of whisper.cpp and asio so that
// the handlers' headers can name it cheaply.
namespace sorvanel::whisper {

struct MediaTranscript {
  std::string text;  // the text form, or an error text that begins with "🚫 "
  std::string srt;   // the SubRip form; empty with an error text
  // whisper.cpp code of the transcript's language ("en", "de"); empty with an error
  std::string language;
  bool english_only_model = false;  // the model knows only English, whatever the setting asked
  bool failed() const;              // text begins with "🚫"
};

inline bool MediaTranscript::failed() const {
  return text.starts_with("\xF0\x9F\x9A\xAB");  // U+1F6AB
}

// A result that is a text alone: an error text, or a stand-in's transcript in tests.
inline MediaTranscript only_text(std::string text) {
  MediaTranscript transcript;
  transcript.text = std::move(text);
  return transcript;
}

}  // namespace sorvanel::whisper
