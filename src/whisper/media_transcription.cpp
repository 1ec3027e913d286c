#include "whisper/media_transcription.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>

#include "blocking.hpp"
#include "error.hpp"
#include "text.hpp"
#include "whisper/audio_conversion.hpp"
#include "whisper/log.hpp"
#include "whisper/remote_recognition.hpp"
#include "whisper/transcript_guards.hpp"
#include "whisper/transcript_language.hpp"

namespace sorvanel::whisper {
namespace {

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// The detail of a transcription failure: the error in its debug form.
std::string debug_form(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WhisperError*>(&e)) return w->debug_form();
  if (dynamic_cast<const IoError*>(&e) != nullptr)
    return "Io(" + text::debug_quoted(e.what()) + ")";
  return text::debug_quoted(e.what());
}

// What transcribe_audio throws for a failure of the audio or the recognition.
[[noreturn]] void throw_transcribe_audio_error(const WhisperError& e) {
  if (e.kind() == WhisperError::Kind::Cancelled) throw e;
  throw Error("transcribe_audio error " + e.debug_form());
}

}  // namespace

WhisperModelKind model_string_to_type(const std::string& setting) {
  print("model_str " + setting + "\n");
  // Only ASCII letters lower-case into the setting texts (the one other character that
  // lower-cases to ASCII, the Kelvin sign, gives a "k", which no setting text has).
  const std::string lower = text::ascii_lower(setting);
  const std::string_view key = text::is_valid_utf8(lower) ? text::trim(lower) : "";
  static constexpr std::pair<std::string_view, WhisperModelKind> names[] = {
      {"tinyen", WhisperModelKind::TinyEn},     {"tiny", WhisperModelKind::Tiny},
      {"baseen", WhisperModelKind::BaseEn},     {"base", WhisperModelKind::Base},
      {"mediumen", WhisperModelKind::MediumEn}, {"medium", WhisperModelKind::Medium},
      {"large", WhisperModelKind::LargeV3},
  };
  for (const auto& [name, kind] : names) {
    if (key == name) return kind;
  }
  log()->warn("Your Whisper Modsel Type {} is unknown. Defaulting to Base model.", setting);
  return WhisperModelKind::Base;
}

boost::asio::awaitable<MediaTranscript> transcribe_audio(std::string wav_path,
                                                         std::string model_setting,
                                                         std::string language_setting,
                                                         TranscriptionSettings settings,
                                                         RecognitionProgress progress) {
  const std::optional<LanguageRequest> language = language_request(language_setting);
  if (!language) {
    throw Error("unknown transcript language \"" + language_setting +
                "\"; accepted: " + transcript_language_list());
  }
  // The WAV file is opened, and its header read, before the model is had: a broken file costs
  // no download. The work is named before it is awaited: GCC 12 destroys a lambda written
  // inside a co_await expression twice.
  auto open = [&](const std::atomic<bool>&) -> std::shared_ptr<WavSpeech> {
    try {
      auto audio = std::make_shared<WavSpeech>(wav_path);
      if (audio->samples() == 0) {
        throw WhisperError(WhisperError::Kind::Audio, "the audio holds no samples");
      }
      return audio;
    } catch (const WhisperError& e) {
      throw_transcribe_audio_error(e);
    }
  };
  std::shared_ptr<WavSpeech> audio = co_await run_blocking(open);
  const WhisperModelKind kind = model_string_to_type(model_setting);
  // Held by the keeper, or for this transcription alone; a lease keeps its model alive until
  // the recognition has ended.
  const std::shared_ptr<ModelKeeper> keeper =
      settings.keeper ? settings.keeper : std::make_shared<ModelKeeper>(std::chrono::seconds(0));
  // Without its model, voice activity detection is off for this transcription: the audio is
  // recognised whole, as it always was, rather than not at all.
  std::shared_ptr<const VadModel> vad;
  if (settings.vad) {
    try {
      vad = co_await keeper->acquire_vad(*settings.vad, settings.models);
    } catch (const WhisperError& e) {
      if (e.kind() == WhisperError::Kind::Cancelled) throw;
      log()->warn("Voice activity detection is off for this transcription: {}", e.what());
    }
  }
  RecognitionOptions options;
  options.language = language->language;
  options.translate = language->translate;
  options.progress = progress;
  options.vad = vad.get();
  std::optional<Recognition> recognition;
  if (settings.server) {
    try {
      recognition = co_await recognise_on_server(*settings.server, audio, options,
                                                 server_model(*settings.server, kind));
    } catch (const WhisperError& e) {
      throw_transcribe_audio_error(e);
    }
    if (!recognition) {
      // The server read some of the file: this machine starts again from its beginning.
      audio = co_await run_blocking(open);
      if (settings.before_local) {
        boost::asio::awaitable<void> turn = settings.before_local();
        co_await std::move(turn);
      }
    }
  }
  if (!recognition) {
    const ModelLease model = co_await keeper->acquire(kind, settings.models);
    auto recognise = [&](const std::atomic<bool>& cancelled) {
      RecognitionOptions local = options;
      local.cancelled = &cancelled;
      try {
        return recognise_wav_file(*model, *audio, local);
      } catch (const WhisperError& e) {
        throw_transcribe_audio_error(e);
      }
    };
    recognition = co_await run_blocking(std::move(recognise));
  }
  // The same guards after either recogniser: what it invented goes, whichever machine heard it.
  const std::size_t recognised = recognition->transcript.size();
  const Transcript transcript = guard_transcript(std::move(recognition->transcript));
  if (transcript.size() < recognised) {
    log()->info("Took {} of {} segments out of the transcript of \"{}\": tags and repeats",
                recognised - transcript.size(), recognised, wav_path);
  }
  if (transcript.empty()) {
    log()->info("No speech found in \"{}\"", wav_path);
    co_return failed_transcript({TranscriptFailure::Kind::no_speech, ""});
  }
  MediaTranscript result;
  result.text = transcript_text(transcript);
  result.srt = transcript_srt(transcript);
  result.language = recognition->language;
  result.english_only_model = recognition->english_only_model;
  if (settings.log_content) {
    print("🎙️ Transcription: " + result.text + "\n");
    print("📜 SRT: " + result.srt + "\n");
  } else {
    // What others said stays out of the output: which audio, and how much came of it.
    log()->info("🎙️ Transcription of \"{}\": {} bytes of text; 📜 SRT: {} bytes", wav_path,
                result.text.size(), result.srt.size());
  }
  log()->info("Transcript language: {}", result.language);
  co_return result;
}

boost::asio::awaitable<MediaTranscript> transcribe_media(std::string media_path,
                                                         std::string model_setting,
                                                         std::string language_setting,
                                                         TranscriptionSettings settings,
                                                         RecognitionProgress progress) {
  using Kind = TranscriptFailure::Kind;
  std::string wav_path;
  // Named: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto convert = [&](const std::atomic<bool>& cancelled) {
    ConversionOptions options;
    options.max_minutes = settings.max_minutes;
    options.cancelled = &cancelled;
    options.converter = settings.converter;
    return convert_audio(media_path, options);
  };
  // Noted in the catch blocks, returned after them.
  std::optional<TranscriptFailure> failure;
  try {
    wav_path = co_await run_blocking(std::move(convert));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = TranscriptFailure{Kind::conversion, e.what()};
  } catch (const std::exception& e) {
    failure = TranscriptFailure{Kind::conversion, e.what()};
  }
  if (failure) co_return failed_transcript(std::move(*failure));
  log()->info("✅ Audio conversion completed for: {}", media_path);
  if (settings.converted) settings.converted(media_path);
  try {
    co_return co_await transcribe_audio(wav_path, model_setting, language_setting,
                                        std::move(settings), std::move(progress));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = TranscriptFailure{Kind::transcription, debug_form(e)};
  } catch (const std::exception& e) {
    failure = TranscriptFailure{Kind::transcription, debug_form(e)};
  }
  co_return failed_transcript(std::move(*failure));
}

}  // namespace sorvanel::whisper
