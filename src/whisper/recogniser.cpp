#include "whisper/recogniser.hpp"

#include <fmt/format.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "text.hpp"
#include "whisper/log.hpp"
#include "whisper/model_store.hpp"
#include "whisper/recognition_params.hpp"
#include "whisper/speech_detection.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;

bool abort_requested(void* data) {
  return static_cast<const std::atomic<bool>*>(data)->load();
}

struct ProgressRelay {
  const RecognitionProgress* progress;
};

void on_progress(whisper_context*, whisper_state*, int percent, void* data) {
  const auto* relay = static_cast<const ProgressRelay*>(data);
  try {
    (*relay->progress)(percent);
  } catch (const std::exception& e) {
    // whisper.cpp's worker cannot take an exception; a progress report is not worth one.
    log()->warn("Progress report failed: {}", e.what());
  }
}

void check_cancelled(const std::atomic<bool>* cancelled, const char* what) {
  if (cancelled != nullptr && cancelled->load()) {
    throw WhisperError(WhisperError::Kind::Cancelled, what);
  }
}

// The end of the previous window's text that prompts the next: whisper.cpp keeps at most
// half its text context (224 tokens) of a prompt, so more would only cost tokenising.
constexpr std::size_t max_prompt_bytes = 1000;

std::string prompt_from(const Transcript& window) {
  std::string text;
  for (const TranscriptSegment& segment : window) {
    if (!text.empty()) text += ' ';
    text += text::trim(segment.text);
  }
  if (text.size() <= max_prompt_bytes) return text;
  std::size_t from = text.size() - max_prompt_bytes;
  // Start on a word, never inside a UTF-8 sequence.
  const std::size_t space = text.find(' ', from);
  from = space != std::string::npos ? space + 1 : from;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

// "m:ss" of a sample count.
std::string clock_time(std::uint64_t samples) {
  const std::uint64_t seconds = samples / recognition_rate;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

double seconds_of(std::size_t samples) {
  return static_cast<double>(samples) / recognition_rate;
}

// The detector of `options.vad`, or none (logged) when there is none or it cannot be built.
std::unique_ptr<SpeechDetector> detector_for(const RecognitionOptions& options,
                                             const fs::path& path) {
  if (options.vad == nullptr) return nullptr;
  try {
    // One thread: the detector's graph for one chunk of 32 ms is so small that more threads
    // only wait for each other at ggml's barriers (on a busy machine, for seconds per minute
    // of audio).
    return std::make_unique<SpeechDetector>(*options.vad, 1);
  } catch (const WhisperError& e) {
    log()->warn("Voice activity detection is off for \"{}\": {}", path.string(), e.what());
    return nullptr;
  }
}

}  // namespace

// Errors of the bytes are Audio errors; those of the file stay IoError.
WavSpeech::WavSpeech(const fs::path& path) try : path_(path), file_(path) {
  const WavFormat& format = file_.format();
  if (format != speech_format) {
    throw WhisperError(WhisperError::Kind::Audio,
                       "the WAV file holds " + std::to_string(format.channels) + " channels at " +
                           std::to_string(format.sample_rate) + " Hz, not 16 kHz mono");
  }
  block_.resize(std::size_t{1} << 17);
} catch (const IoError&) {
  throw;
} catch (const WhisperError&) {
  throw;
} catch (const Error& e) {
  throw WhisperError(WhisperError::Kind::Audio, e.what());
}

bool WavSpeech::fill(std::vector<float>& to, std::size_t size, const std::atomic<bool>* cancelled) {
  while (to.size() < size) {
    check_cancelled(cancelled, "audio preparation cancelled");
    const std::size_t n = file_.read(block_.data(), std::min(block_.size(), size - to.size()));
    if (n == 0) return false;
    filter_.apply(std::span(block_).first(n), to);
  }
  return true;
}

std::size_t quietest_cut(std::span<const float> signal, std::size_t search) {
  constexpr std::size_t second = recognition_rate;
  constexpr std::size_t step = recognition_rate / 10;
  if (signal.size() < second || search < second) return signal.size();
  const std::size_t first = signal.size() - std::min(search, signal.size());
  const std::size_t last = signal.size() - second;  // the last second that fits
  double energy = 0;
  for (std::size_t i = first; i < first + second; ++i) energy += double(signal[i]) * signal[i];
  double best = energy;
  std::size_t best_start = first;
  for (std::size_t start = first; start + step <= last;) {
    // Slide by one step: the samples that leave, those that come.
    for (std::size_t i = start; i < start + step; ++i) {
      energy += double(signal[i + second]) * signal[i + second] - double(signal[i]) * signal[i];
    }
    start += step;
    if (energy <= best) {
      best = energy;
      best_start = start;
    }
  }
  return best_start + second / 2;
}

Recognition recognise_wav_file(whisper_context& model, const fs::path& path,
                               const RecognitionOptions& options, WindowLayout windows) {
  WavSpeech audio(path);
  return recognise_wav_file(model, audio, options, windows);
}

Recognition recognise_wav_file(whisper_context& model, WavSpeech& audio,
                               const RecognitionOptions& options, WindowLayout windows) {
  Recognition recognition = recognise_wav_windows(
      audio, options,
      [&model](std::span<const float> window, const RecognitionOptions& window_options) {
        return recognise_samples(model, window, window_options);
      },
      windows);
  if (recognition.language.empty()) {
    // No window held speech: what the model is, whatever it heard.
    recognition.english_only_model = whisper_is_multilingual(&model) == 0;
    recognition.language = recognition.english_only_model ? "en"
                           : options.language == "auto"   ? ""
                                                          : options.language;
  }
  return recognition;
}

Recognition recognise_wav_windows(WavSpeech& audio, const RecognitionOptions& options,
                                  const WindowRecogniser& recognise, WindowLayout windows) {
  log()->trace("Decoding audio.");
  const std::uint64_t total = std::max<std::uint64_t>(audio.samples(), 1);
  std::vector<float> window;
  window.reserve(std::min<std::uint64_t>(windows.max_samples, audio.samples()));
  Recognition recognition;
  Transcript& transcript = recognition.transcript;
  RecognitionOptions window_options = options;
  const std::unique_ptr<SpeechDetector> detector = detector_for(options, audio.path());
  std::uint64_t window_start = 0;  // in samples from the start of the file
  while (true) {
    const bool more = audio.fill(window, windows.max_samples, options.cancelled);
    const bool last = !more || window.size() < windows.max_samples;
    if (window.empty()) {
      if (window_start == 0) {
        throw WhisperError(WhisperError::Kind::Audio, "the audio holds no samples");
      }
      break;
    }
    // A full window may go on in the next: it ends in a pause, not in a word.
    const std::size_t cut = last ? window.size() : quietest_cut(window, windows.cut_search_samples);
    if (options.progress) {
      window_options.progress = [&, window_start, cut](int percent) {
        const std::uint64_t done = window_start + cut * static_cast<std::uint64_t>(percent) / 100;
        options.progress(static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total)));
      };
    }
    const std::span<const float> piece = std::span(window).first(cut);
    std::optional<JoinedSpeech> speech;
    if (detector) {
      try {
        speech.emplace(piece, detector->detect(piece));
      } catch (const WhisperError& e) {
        log()->warn("Voice activity detection failed in \"{}\" {}-{}, recognised whole: {}",
                    audio.path().string(), clock_time(window_start), clock_time(window_start + cut),
                    e.what());
      }
    }
    if (speech) {
      if (speech->samples().empty()) {
        log()->info("Voice activity in \"{}\" {}-{}: no speech, not recognised",
                    audio.path().string(), clock_time(window_start),
                    clock_time(window_start + cut));
      } else {
        log()->info(
            "Voice activity in \"{}\" {}-{}: {:.1f} s of speech recognised, {:.1f} s "
            "of silence not",
            audio.path().string(), clock_time(window_start), clock_time(window_start + cut),
            seconds_of(speech->speech_samples()),
            seconds_of(cut - std::min(cut, speech->speech_samples())));
      }
    }
    Recognition window_result;
    if (!speech || !speech->samples().empty()) {
      window_result =
          recognise(speech ? std::span<const float>(speech->samples()) : piece, window_options);
      // A language detected in the first window holds for the rest: one transcript, one
      // language.
      recognition.language = window_result.language;
      recognition.english_only_model = window_result.english_only_model;
      window_options.language = window_result.language;
    }
    Transcript& part = window_result.transcript;
    if (speech) {
      for (TranscriptSegment& segment : part) {
        segment.start = speech->start_time(segment.start);
        segment.end = std::max(segment.start, speech->end_time(segment.end));
      }
    }
    const auto offset = static_cast<std::int64_t>(window_start / (recognition_rate / 100));
    for (TranscriptSegment& segment : part) {
      segment.start += offset;
      segment.end += offset;
    }
    if (!part.empty()) window_options.prompt = prompt_from(part);
    transcript.insert(transcript.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    if (last) break;
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(cut));
    window_start += cut;
  }
  return recognition;
}

whisper_full_params recognition_params(const RecognitionOptions& options, bool multilingual) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.beam_search.beam_size = 5;
  params.beam_search.patience = 1.0f;
  params.translate = options.translate;
  // An English-only model has no language tokens: detection there would read other tokens'
  // scores, and every language but English means nothing to it.
  params.language = multilingual ? options.language.c_str() : "en";
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = options.token_timestamps;
  params.split_on_word = true;
  // Guards against text where nobody speaks. Tokens that are no speech (brackets, music signs,
  // "-" or "'" at a word's start) are never written: they make up the tags Whisper puts for
  // sounds. A window whose first token says "no speech" with more than this probability, and
  // whose text the decoder is unsure of (average log-probability below -1), gives no text; a
  // text it is unsure of is decoded again at a higher temperature. These thresholds are
  // whisper.cpp's defaults (OpenAI's); they are named here so that the guard holds whatever
  // the defaults become.
  params.suppress_nst = true;
  params.no_speech_thold = 0.6f;
  params.logprob_thold = -1.0f;
  params.n_threads = options.threads.value_or(available_processors());
  if (!options.prompt.empty()) params.initial_prompt = options.prompt.c_str();
  return params;
}

Recognition recognise_samples(whisper_context& model, std::span<const float> samples,
                              const RecognitionOptions& options) {
  const bool translate = options.translate;
  const std::atomic<bool>* cancelled = options.cancelled;
  route_library_log();
  if (samples.empty()) throw WhisperError(WhisperError::Kind::Audio, "the audio holds no samples");
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    throw WhisperError(WhisperError::Kind::Audio, "the audio is too long");
  }

  log()->trace("Transcribing audio.");
  log()->trace("Transcribing audio: {} with translate: {} and timestamps: {}", samples.size(),
               translate, options.token_timestamps);
  const bool multilingual = whisper_is_multilingual(&model) != 0;
  const bool detect = multilingual && options.language == "auto";
  whisper_full_params params = recognition_params(options, multilingual);
  log()->trace("Using {} threads", params.n_threads);
  if (cancelled != nullptr) {
    params.abort_callback = abort_requested;
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(cancelled);
  }
  ProgressRelay relay{&options.progress};
  if (options.progress) {
    params.progress_callback = on_progress;
    params.progress_callback_user_data = &relay;
  }

  std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(whisper_init_state(&model),
                                                                      whisper_free_state);
  if (!state) {
    throw WhisperError(WhisperError::Kind::Recognition,
                       with_library_reason("cannot create a recognition state"));
  }
  log()->trace("Running the recognition over {} samples with {} beams", samples.size(),
               params.beam_search.beam_size);
  int result = 0;
  try {
    result = whisper_full_with_state(&model, state.get(), params, samples.data(),
                                     static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    throw WhisperError(WhisperError::Kind::Recognition, std::string("whisper.cpp: ") + e.what());
  }
  if (cancelled != nullptr && cancelled->load()) {
    throw WhisperError(WhisperError::Kind::Cancelled, "recognition cancelled");
  }
  if (result != 0) {
    throw WhisperError(
        WhisperError::Kind::Recognition,
        with_library_reason("the recognition failed with code " + std::to_string(result)));
  }

  Recognition recognition;
  recognition.english_only_model = !multilingual;
  recognition.language = params.language;
  if (detect) {
    const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    recognition.language = detected != nullptr ? detected : "";
  }
  const int count = whisper_full_n_segments_from_state(state.get());
  log()->trace("Number of segments: {}", count);
  Transcript& transcript = recognition.transcript;
  transcript.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
    const std::string_view segment_text = raw != nullptr ? raw : "";
    if (!text::is_valid_utf8(segment_text)) {
      throw WhisperError(WhisperError::Kind::Recognition,
                         "the text of segment " + std::to_string(i + 1) + " is not valid UTF-8");
    }
    transcript.push_back({whisper_full_get_segment_t0_from_state(state.get(), i),
                          whisper_full_get_segment_t1_from_state(state.get(), i),
                          std::string(segment_text)});
  }
  return recognition;
}

std::string transcript_text(const Transcript& transcript) {
  std::string out;
  for (const TranscriptSegment& segment : transcript) {
    out += text::trim(segment.text);
    out += '\n';
  }
  return out;
}

std::string srt_timestamp(std::int64_t hundredths) {
  std::int64_t ms = hundredths * 10;
  const std::int64_t hours = ms / 3'600'000;
  ms %= 3'600'000;
  const std::int64_t minutes = ms / 60'000;
  ms %= 60'000;
  const std::int64_t seconds = ms / 1'000;
  ms %= 1'000;
  return fmt::format("{:02}:{:02}:{:02},{:03}", hours, minutes, seconds, ms);
}

std::string transcript_srt(const Transcript& transcript) {
  std::string out;
  std::size_t number = 0;
  for (const TranscriptSegment& segment : transcript) {
    std::string line(text::trim(segment.text));
    for (std::size_t at = line.find("-->"); at != std::string::npos;
         at = line.find("-->", at + 2)) {
      line.replace(at, 3, "->");
    }
    out += fmt::format("{}\n{} --> {}\n{}\n\n", ++number, srt_timestamp(segment.start),
                       srt_timestamp(segment.end), line);
  }
  return out;
}

}  // namespace sorvanel::whisper
