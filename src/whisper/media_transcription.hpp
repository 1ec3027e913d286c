#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "whisper/transcription.hpp"

// Transcription of cached media for the handlers: the audio is converted to WAV, the Whisper
// model named in the data store is fetched and the speech recognised. Every blocking step
// runs on the worker threads (blocking.hpp); cancelling the awaiting coroutine stops the
// conversion, the download or the recognition and ends it with
// boost::system::system_error(operation_aborted).
namespace sorvanel::whisper {

// The setting text ("BaseEn", " MEDIUM ", "tiny.en", ...) as a model kind; texts that name
// no kind select Base after a warn line. Prints "model_str <text>" first.
WhisperModelKind model_string_to_type(const std::string& setting);

// The transcript's text form, or an error text beginning with "🚫 ". Prints the text and
// SubRip forms on standard output. `progress`, when given, hears the share of the audio
// recognised so far, on a worker thread.
boost::asio::awaitable<std::string> transcribe_media(std::string media_path,
                                                     std::string model_setting, ModelSource source,
                                                     RecognitionProgress progress = {});

// The text form of the transcript of a WAV file, which is read once into the recogniser's
// signal. Throws IoError when the file cannot be read, WhisperError when the model cannot be
// had, and Error("transcribe_audio error ...") when the audio is no WAV file or the
// recognition fails.
boost::asio::awaitable<std::string> transcribe_audio(std::string wav_path,
                                                     std::string model_setting, ModelSource source,
                                                     RecognitionProgress progress = {});

}  // namespace sorvanel::whisper
