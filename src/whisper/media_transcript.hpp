#pragma once

#include <optional>
#include <string>
#include <utility>

// What a transcription of media gives its callers. Kept free of whisper.cpp and asio so that
// the handlers' headers can name it cheaply.
namespace sorvanel::whisper {

// Why media got no transcript, as data: the handlers make their answers and log lines of it.
struct TranscriptFailure {
  enum class Kind {
    over_limit,     // declared longer or larger than the transcription limits; not downloaded
    download,       // the media could not be downloaded
    conversion,     // its audio could not be converted to WAV
    transcription,  // the WAV could not be read, the model not had, or the recognition failed
    // nothing was said: no speech found, or nothing left once the guards against invented
    // text took out what was not
    no_speech,
  };
  Kind kind = Kind::transcription;
  std::string detail;  // what went wrong, readable ("No audio track found")
  bool operator==(const TranscriptFailure&) const = default;
};

struct MediaTranscript {
  std::string text;  // the text form; empty with a failure
  std::string srt;   // the SubRip form; empty with a failure
  // whisper.cpp code of the transcript's language ("en", "de"); empty with a failure
  std::string language;
  bool english_only_model = false;  // the model knows only English, whatever the setting asked
  std::optional<TranscriptFailure> failure;  // set when there is no transcript
  bool failed() const { return failure.has_value(); }
};

// A result that is a text alone, as stand-ins of the transcription give it.
inline MediaTranscript only_text(std::string text) {
  MediaTranscript transcript;
  transcript.text = std::move(text);
  return transcript;
}

inline MediaTranscript failed_transcript(TranscriptFailure failure) {
  MediaTranscript transcript;
  transcript.failure = std::move(failure);
  return transcript;
}

}  // namespace sorvanel::whisper
