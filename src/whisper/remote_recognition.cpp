#include "whisper/remote_recognition.hpp"

#include <fmt/format.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "blocking.hpp"
#include "http.hpp"
#include "text.hpp"
#include "whisper/log.hpp"
#include "whisper/recognition_params.hpp"
#include "whisper/server_answer.hpp"
#include "whisper/wav.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;

// Prepared samples as a 16 kHz mono 16-bit PCM WAV file. The prepared signal holds 16-bit
// values scaled by 1/32768, which this gives back exactly, and whisper-server scales the same
// way: the server recognises the very samples the local recogniser would.
std::string wav_of(std::span<const float> samples) {
  constexpr std::uint64_t most_bytes = 0xFFFFFFFFull - 36;
  const std::uint64_t data_bytes = std::uint64_t{samples.size()} * 2;
  if (data_bytes > most_bytes) {
    throw WhisperError(WhisperError::Kind::Audio, "the window is too long for a WAV file");
  }
  const auto header = wav_header(speech_format, data_bytes);
  std::string out(header.begin(), header.end());
  out.reserve(header.size() + data_bytes);
  auto le = [&out](std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
  };
  for (const float x : samples) {
    const long q = std::lrint(std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0));
    le(static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
  }
  return out;
}

std::string number(float value) {
  return fmt::format("{}", value);
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

// The form fields besides the file.
using Fields = std::vector<std::pair<std::string, std::string>>;

// whisper-server decodes as the local recogniser does when told the same parameters; the
// ones it would otherwise set its own way are sent.
Fields whisper_cpp_fields(const RecognitionOptions& options) {
  const whisper_full_params params = recognition_params(options, true);
  Fields fields{
      {"response_format", "verbose_json"},
      {"language", options.language},
      {"translate", flag(options.translate)},
      {"beam_size", std::to_string(params.beam_search.beam_size)},
      // The decoders of a temperature fallback; whisper.cpp takes one for none or -1.
      {"best_of", std::to_string(std::max(1, params.greedy.best_of))},
      {"temperature", number(params.temperature)},
      {"temperature_inc", number(params.temperature_inc)},
      {"entropy_thold", number(params.entropy_thold)},
      {"logprob_thold", number(params.logprob_thold)},
      {"no_speech_thold", number(params.no_speech_thold)},
      {"suppress_nst", flag(params.suppress_nst)},
      {"token_timestamps", flag(params.token_timestamps)},
      {"split_on_word", flag(params.split_on_word)},
      // whisper-server reads 0 as segments of at most 60 characters; this length is never
      // reached, which is what 0 means to whisper.cpp itself.
      {"max_len", std::to_string(params.max_len > 0 ? params.max_len : 1'000'000)},
      // Otherwise it detects the language once more over the window's start: another pass
      // of the encoder for a figure nobody reads.
      {"no_language_probabilities", "true"},
  };
  if (!options.prompt.empty()) fields.emplace_back("prompt", options.prompt);
  return fields;
}

// OpenAI's form: translations have no language, "auto" is no language.
Fields openai_fields(const RecognitionOptions& options, const std::string& model) {
  Fields fields{{"model", model}, {"response_format", "verbose_json"}};
  if (!options.translate && options.language != "auto") {
    fields.emplace_back("language", options.language);
  }
  if (!options.prompt.empty()) fields.emplace_back("prompt", options.prompt);
  return fields;
}

std::string endpoint(const WhisperServer& server, bool translate) {
  if (server.api == WhisperServer::Api::whisper_cpp) return server.url + "/inference";
  return server.url + (translate ? "/v1/audio/translations" : "/v1/audio/transcriptions");
}

// The start of an error answer, on one line: what the server says went wrong.
std::string excerpt(std::string_view body) {
  std::string text = text::lossy_utf8(body.substr(0, 300));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  const std::string_view trimmed = text::trim(text);
  return trimmed.empty() ? std::string() : ": " + std::string(trimmed);
}

// whisper.cpp's code of a language as a server names it ("english", "English", "en").
std::optional<std::string> language_code(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  route_library_log();  // an unknown name is logged by whisper.cpp, at our trace level
  const int id = whisper_lang_id(lower.c_str());
  const char* code = id >= 0 ? whisper_lang_str(id) : nullptr;
  if (code == nullptr) return std::nullopt;
  return std::string(code);
}

http::Response post(const WhisperServer& server, const http::Request& request,
                    const std::vector<http::FormPart>& parts) {
  const std::string name = server_name(server);
  const auto started = std::chrono::steady_clock::now();
  try {
    return http::post_form(request, parts);
  } catch (const http::HttpError& e) {
    using Kind = http::HttpError::Kind;
    if (e.kind() == Kind::Cancelled) throw;
    if (e.kind() == Kind::TooLarge) {
      throw ServerFailure(ServerFailure::Kind::malformed,
                          name + " sent an answer larger than 16 MiB");
    }
    if (std::chrono::steady_clock::now() - started >= request.total_timeout) {
      throw ServerFailure(ServerFailure::Kind::timed_out,
                          name + " did not answer within " +
                              std::to_string(request.total_timeout.count()) +
                              " s (SORVANEL_WHISPER_SERVER_TIMEOUT)");
    }
    // The transfer's own words, after the "POST <address>: " that this message says already.
    std::string_view why = e.what();
    const std::string prefix = "POST " + request.url + ": ";
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    throw ServerFailure(ServerFailure::Kind::unreachable,
                        name + " cannot be reached: " + std::string(why));
  }
}

}  // namespace

std::string server_name(const WhisperServer& server) {
  return (server.api == WhisperServer::Api::whisper_cpp ? "whisper-server at "
                                                        : "OpenAI-form server at ") +
         server.url;
}

std::string server_model(const WhisperServer& server, WhisperModelKind kind) {
  if (server.model) return *server.model;
  std::string_view file = model_file_name(kind);
  if (file.ends_with(".bin")) file.remove_suffix(4);
  return std::string(file);
}

Recognition recognise_window_on_server(const WhisperServer& server, std::span<const float> window,
                                       const RecognitionOptions& options,
                                       const std::string& model) {
  const std::string name = server_name(server);
  if (options.progress) options.progress(0);
  const std::string audio = wav_of(window);
  const Fields fields = server.api == WhisperServer::Api::whisper_cpp
                            ? whisper_cpp_fields(options)
                            : openai_fields(options, model);
  std::vector<http::FormPart> parts;
  parts.push_back({"file", audio, "audio.wav", "audio/wav"});
  for (const auto& [field, value] : fields) parts.push_back({field, value});

  http::Request request;
  request.url = endpoint(server, options.translate);
  if (!server.key.empty()) request.headers.push_back("Authorization: Bearer " + server.key);
  request.total_timeout = std::chrono::seconds(server.timeout_seconds);
  // The server says nothing while it recognises: only the whole request's limit applies.
  request.stall_timeout = request.total_timeout;
  request.max_body = max_server_answer;
  request.accept_error_status = true;
  request.cancel = options.cancelled;
  const http::Response response = post(server, request, parts);

  const long status = response.status;
  if (status == 401 || status == 403) {
    throw ServerFailure(ServerFailure::Kind::refused_key,
                        server.key.empty()
                            ? name + " asks for a key (HTTP " + std::to_string(status) +
                                  "); SORVANEL_WHISPER_SERVER_KEY is not set"
                            : name + " refused the key (HTTP " + std::to_string(status) + ")");
  }
  if (status < 200 || status > 299) {
    throw ServerFailure(ServerFailure::Kind::refused,
                        name + " answered HTTP " + std::to_string(status) + excerpt(response.body));
  }
  ServerAnswer answer;
  try {
    answer = parse_server_answer(response.body);
  } catch (const Error& e) {
    throw ServerFailure(ServerFailure::Kind::malformed,
                        name + " sent a malformed answer: " + e.what());
  }

  Recognition recognition;
  recognition.transcript = std::move(answer.transcript);
  const std::optional<std::string> answered =
      answer.language ? language_code(*answer.language) : std::nullopt;
  if (options.language == "auto") {
    // The later windows are asked in this language, as the local recogniser does.
    if (!answered) {
      throw ServerFailure(ServerFailure::Kind::malformed,
                          name + " sent a malformed answer: " +
                              (answer.language ? "it names an unknown language " +
                                                     text::debug_quoted(*answer.language)
                                               : std::string("it names no detected language")));
    }
    recognition.language = *answered;
  } else if (answered == "en" && options.language != "en" && !options.translate) {
    // Asked for another language, it heard English: an English-only model, as it would be here.
    recognition.language = "en";
    recognition.english_only_model = true;
  } else {
    recognition.language = options.language;
  }
  if (options.progress) options.progress(100);
  return recognition;
}

Recognition recognise_wav_file_on_server(const WhisperServer& server, const fs::path& path,
                                         const RecognitionOptions& options,
                                         const std::string& model, WindowLayout windows) {
  WavSpeech audio(path);
  return recognise_wav_file_on_server(server, audio, options, model, windows);
}

Recognition recognise_wav_file_on_server(const WhisperServer& server, WavSpeech& audio,
                                         const RecognitionOptions& options,
                                         const std::string& model, WindowLayout windows) {
  return recognise_wav_windows(
      audio, options,
      [&](std::span<const float> window, const RecognitionOptions& window_options) {
        return recognise_window_on_server(server, window, window_options, model);
      },
      windows);
}

boost::asio::awaitable<std::optional<Recognition>> recognise_on_server(
    WhisperServer server, std::shared_ptr<WavSpeech> audio, RecognitionOptions options,
    std::string model) {
  std::optional<ServerFailure> failure;
  // Named: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto work = [&](const std::atomic<bool>& cancelled) -> std::optional<Recognition> {
    RecognitionOptions request_options = options;
    request_options.cancelled = &cancelled;
    try {
      return recognise_wav_file_on_server(server, *audio, request_options, model);
    } catch (const ServerFailure& e) {
      failure = e;
      return std::nullopt;
    }
  };
  std::optional<Recognition> recognition = co_await run_blocking(std::move(work));
  if (recognition) {
    log()->info("Recognised on {}: {} segments", server_name(server),
                recognition->transcript.size());
    co_return recognition;
  }
  const bool refused_key = failure->kind() == ServerFailure::Kind::refused_key;
  const auto level = refused_key ? spdlog::level::err : spdlog::level::warn;
  if (server.fallback_local) {
    log()->log(level, "{}; recognising on this machine instead", failure->what());
    co_return std::nullopt;
  }
  log()->log(level, "{}; not recognising on this machine (SORVANEL_WHISPER_SERVER_FALLBACK=none)",
             failure->what());
  throw Error(failure->what());
}

}  // namespace sorvanel::whisper
