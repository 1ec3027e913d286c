#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings.hpp"
#include "whisper/media_transcript.hpp"
#include "whisper/model_keeper.hpp"
#include "whisper/model_store.hpp"
#include "whisper/recogniser.hpp"

// Transcription of cached media for the handlers: the audio is converted to WAV, the Whisper
// model named in the data store is had and the speech recognised. Every blocking step runs on
// the worker threads (blocking.hpp); cancelling the awaiting coroutine stops the conversion,
// the download or the recognition and ends it with
// boost::system::system_error(operation_aborted).
namespace sorvanel::whisper {

// What a transcription needs besides the media and the model setting.
struct TranscriptionSettings {
  ModelSource models{};
  // Holds the model between transcriptions; none: the model is fetched for this transcription
  // and released at its end.
  std::shared_ptr<ModelKeeper> keeper{};
  // Longer audio is not converted (SORVANEL_TRANSCRIBE_MAX_MINUTES).
  std::int64_t max_minutes = 120;
  // The audio converter executable; empty: the one installed with the program.
  std::filesystem::path converter{};
  // The transcript's forms are printed (SORVANEL_LOG_CONTENT); off: only their sizes are logged.
  bool log_content = true;
  // Called on the event loop with the media path once its WAV file lies beside it (made or
  // found), before the recognition: the media cache makes room for what was written.
  std::function<void(const std::string& media_path)> converted{};
  // Set: the speech is recognised on this server (SORVANEL_WHISPER_SERVER), and on this machine
  // when the server fails, unless its fallback is none.
  std::optional<WhisperServer> server{};
  // Awaited before a recognition that the server failed falls back to this machine: the job
  // trades its place among the server's jobs for one of the local recognition pool. May be
  // empty.
  std::function<boost::asio::awaitable<void>()> before_local{};
  // The voice activity model (SORVANEL_WHISPER_VAD); none: the audio is recognised whole. Kept
  // in the folder of `models` and checked against its pins.
  std::optional<VadModelSource> vad{};
};

// The setting text ("BaseEn", " MEDIUM ", "tiny.en", ...) as a model kind; texts that name
// no kind select Base after a warn line. Prints "model_str <text>" first.
WhisperModelKind model_string_to_type(const std::string& setting);

// The transcript of the media file, in the language that `language_setting` asks for
// ("english", "original" or a whisper.cpp code; see transcript_language.hpp): its text and
// SubRip forms and its language, or its failure (a conversion's or a transcription's, with
// the error's message or debug form as the detail); it throws only when cancelled. With a voice
// activity model only the speech is recognised (a model that cannot be had is a warn line, and
// the audio is recognised whole); tags and loops that Whisper invents are taken out
// (transcript_guards.hpp); when nothing is left, the failure is no_speech. Prints the text
// and SubRip forms on standard output (with `settings.log_content` off, logs their sizes instead)
// and logs the language. `progress`, when given, hears the
// share of the audio recognised so far, on a worker thread.
boost::asio::awaitable<MediaTranscript> transcribe_media(std::string media_path,
                                                         std::string model_setting,
                                                         std::string language_setting,
                                                         TranscriptionSettings settings,
                                                         RecognitionProgress progress = {});

// The transcript of a converted WAV file, which is opened once and read a window at a time
// into the recogniser's signal (or sent a window at a time to `settings.server`).
// Throws IoError when the file cannot be read, WhisperError when the model cannot be had, and
// Error("transcribe_audio error ...") when the audio is no WAV file or the recognition fails;
// Error for a language setting that is not accepted, and Error naming the server when it
// failed without a fallback.
boost::asio::awaitable<MediaTranscript> transcribe_audio(std::string wav_path,
                                                         std::string model_setting,
                                                         std::string language_setting,
                                                         TranscriptionSettings settings,
                                                         RecognitionProgress progress = {});

}  // namespace sorvanel::whisper
