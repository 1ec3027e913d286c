#include "whisper/whisper.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "blocking.hpp"
#include "error.hpp"
#include "whisper/audio_conversion.hpp"
#include "text.hpp"
#include "whisper/log.hpp"

namespace sorvanel::whisper {
namespace {

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// How errors appear after "🚫 Transcription error: ".
std::string debug_form(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WhisperError*>(&e)) return w->debug_form();
  if (dynamic_cast<const IoError*>(&e) != nullptr)
    return "Io(" + text::debug_quoted(e.what()) + ")";
  return text::debug_quoted(e.what());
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

boost::asio::awaitable<std::string> transcribe_audio(std::string wav_path,
                                                     std::string model_setting,
                                                     ModelSource source,
                                                     RecognitionProgress progress) {
  // The WAV file is read once, straight into the prepared signal the recogniser takes. The
  // work is named before it is awaited: GCC 12 destroys a lambda written inside a co_await
  // expression twice.
  auto read = [&wav_path](const std::atomic<bool>& cancelled) {
    try {
      return prepare_wav_file(wav_path, &cancelled);
    } catch (const WhisperError& e) {
      if (e.kind() == WhisperError::Kind::Cancelled) throw;
      throw Error("transcribe_audio error " + e.debug_form());
    }
  };
  const std::vector<float> samples = co_await run_blocking(std::move(read));
  const WhisperModelKind kind = model_string_to_type(model_setting);
  auto fetch = [&](const std::atomic<bool>& cancelled) {
    return fetch_model(kind, source, &cancelled);
  };
  // The model is released (whisper_free) when `model` goes, on every path.
  LoadedModel model = co_await run_blocking(std::move(fetch));
  auto recognise = [&](const std::atomic<bool>& cancelled) {
    return recognise_samples(*model, samples, true, true, std::nullopt, &cancelled, progress);
  };
  Transcript transcript;
  try {
    transcript = co_await run_blocking(std::move(recognise));
  } catch (const WhisperError& e) {
    throw Error("transcribe_audio error " + e.debug_form());
  }
  const std::string text = transcript_text(transcript);
  print("🎙️ Transcription: " + text + "\n");
  print("📜 SRT: " + transcript_srt(transcript) + "\n");
  co_return text;
}

boost::asio::awaitable<std::string> transcribe_media(std::string media_path,
                                                     std::string model_setting,
                                                     ModelSource source,
                                                     RecognitionProgress progress) {
  std::string wav_path;
  // Named: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto convert = [&](const std::atomic<bool>& cancelled) {
    return convert_audio(media_path, &cancelled);
  };
  try {
    wav_path = co_await run_blocking(std::move(convert));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return "🚫 Error converting audio: " + std::string(e.what());
  } catch (const std::exception& e) {
    co_return "🚫 Error converting audio: " + std::string(e.what());
  }
  log()->info("✅ Audio conversion completed for: {}", media_path);
  try {
    co_return co_await transcribe_audio(wav_path, model_setting, std::move(source),
                                        std::move(progress));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return "🚫 Transcription error: " + debug_form(e);
  } catch (const std::exception& e) {
    co_return "🚫 Transcription error: " + debug_form(e);
  }
}

}  // namespace sorvanel::whisper
