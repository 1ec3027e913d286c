#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "settings.hpp"
#include "whisper/model_store.hpp"
#include "whisper/recogniser.hpp"

// Recognition on another machine: whisper.cpp's whisper-server, or a server of OpenAI's audio
// API (faster-whisper based ones, LocalAI, hosted services). The audio goes as the windows the
// local recogniser cuts, each a 16 kHz mono 16-bit WAV file prompted with the text of the one
// before, and the segments come back onto the recording's timeline, so that the text and
// SubRip forms read as those of a local recognition.
namespace sorvanel::whisper {

// A request the server did not answer as it should. The message names the server.
class ServerFailure : public Error {
 public:
  enum class Kind {
    unreachable,  // no connection, or it broke
    timed_out,    // SORVANEL_WHISPER_SERVER_TIMEOUT ran out
    refused_key,  // HTTP 401 or 403
    refused,      // another error status (5xx, 4xx)
    malformed,    // an answer that is not what the API promises
  };
  ServerFailure(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// "whisper-server at http://gpu:8080" or "OpenAI-form server at https://...": how log lines
// and errors name the server (never with its key).
std::string server_name(const WhisperServer& server);

// The openai form's model field: SORVANEL_WHISPER_SERVER_MODEL, else the stored model's file
// name without "ggml-" and ".bin" ("base.en").
std::string server_model(const WhisperServer& server, WhisperModelKind kind);

// Blocking. One window of prepared 16 kHz samples recognised on the server, with the
// language, translation and prompt of `options` ("auto" asks the server to detect the
// language); its times count from the window's start. `options.cancelled` stops the request.
// Throws ServerFailure, or http::HttpError (Cancelled) when cancelled.
Recognition recognise_window_on_server(const WhisperServer& server, std::span<const float> window,
                                       const RecognitionOptions& options, const std::string& model);

// Blocking. The WAV file recognised on the server in the windows of recognise_wav_file.
// Throws ServerFailure, and what reading the WAV file throws.
Recognition recognise_wav_file_on_server(const WhisperServer& server, WavSpeech& audio,
                                         const RecognitionOptions& options,
                                         const std::string& model, WindowLayout windows = {});
// The same for the file at `path`, opened here.
Recognition recognise_wav_file_on_server(const WhisperServer& server,
                                         const std::filesystem::path& path,
                                         const RecognitionOptions& options,
                                         const std::string& model, WindowLayout windows = {});

// The recognition of the opened WAV file on the server, or nothing when the server failed and
// the transcription falls back to this machine: a Warn line says why (an Error line for a
// refused key). Without the fallback, throws Error naming the server. A cancellation and the
// failures of the WAV file come through as they are. `options.cancelled` is set by this call.
boost::asio::awaitable<std::optional<Recognition>> recognise_on_server(
    WhisperServer server, std::shared_ptr<WavSpeech> audio, RecognitionOptions options,
    std::string model);

}  // namespace sorvanel::whisper
