#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "whisper/dsp.hpp"
#include "whisper/library.hpp"
#include "whisper/wav.hpp"

struct whisper_context;

namespace sorvanel::whisper {
struct VadModel;
}

// The speech recogniser: prepares the audio of a WAV file and runs whisper.cpp over it, long
// audio a window at a time; formats the result as text and SubRip.
namespace sorvanel::whisper {

struct TranscriptSegment {
  std::int64_t start = 0;  // hundredths of a second
  std::int64_t end = 0;
  std::string text;
  bool operator==(const TranscriptSegment&) const = default;
};
using Transcript = std::vector<TranscriptSegment>;

// Called from whisper.cpp's worker with the share of the audio recognised so far (0-100).
using RecognitionProgress = std::function<void(int percent)>;

struct RecognitionOptions {
  bool translate = true;
  // A whisper.cpp language code, or "auto" to detect the spoken language (once, in the first
  // window). An English-only model recognises English whatever is asked.
  std::string language = "en";
  bool token_timestamps = true;  // split on words
  std::optional<int> threads{};  // default: every logical processor
  // Text spoken before these samples (the previous window's), given to the decoder as its
  // prompt so that the text reads on.
  std::string prompt{};
  const std::atomic<bool>* cancelled = nullptr;  // aborts through whisper.cpp's callback
  RecognitionProgress progress{};
  // With a voice activity model, recognise_wav_file recognises only the speech it finds.
  const VadModel* vad = nullptr;
};

// A recognition's transcript and the language it is in.
struct Recognition {
  Transcript transcript;
  std::string language;             // whisper.cpp code: the one asked for, or the one detected
  bool english_only_model = false;  // the model knows only English (the `*.en` models)
};

// How long audio is cut: windows of at most `max_samples`, each cut at the quietest second
// of its last `cut_search_samples`. The recogniser holds one window, whatever the length.
struct WindowLayout {
  std::size_t max_samples = 10 * 60 * recognition_rate;
  std::size_t cut_search_samples = 30 * recognition_rate;
};

// A converted WAV file (16 kHz, mono, 16-bit), opened once and read a window at a time into
// the prepared signal (band-limited, as floats), so that no copy of the file is held.
class WavSpeech {
 public:
  // Blocking. Reads the header: throws IoError when the file cannot be read, WhisperError
  // (Audio) when it is no WAV file of that format.
  explicit WavSpeech(const std::filesystem::path& path);

  // Prepared samples the whole file gives (from its header).
  std::uint64_t samples() const { return file_.frames(); }
  const std::filesystem::path& path() const { return path_; }
  // Blocking. Appends prepared samples to `to` until it holds `size` or the file ends; false
  // when it ended first. Throws IoError, WhisperError (Cancelled) once `cancelled` is true.
  bool fill(std::vector<float>& to, std::size_t size, const std::atomic<bool>* cancelled);

 private:
  std::filesystem::path path_;
  WavFileReader file_;
  SpeechFilter filter_;
  std::vector<std::int16_t> block_;
};

// Blocking. Recognises prepared 16 kHz mono samples with beam search (5 beams). Throws
// WhisperError.
Recognition recognise_samples(whisper_context& model, std::span<const float> samples,
                              const RecognitionOptions& options);

// Blocking. Recognises a WAV file a window at a time (read from the file as it goes), each
// window prompted with the text of the one before and its times counted from the start of
// the file, so that the windows give one transcript in one language (that of the first window
// when it is detected). With `options.vad`, only the speech of each window is recognised (its
// parts joined), a window without speech not at all, and the times are still those of the
// file; a voice activity model that cannot be used is logged and the audio recognised whole.
// Throws IoError when the file cannot be read, WhisperError otherwise
// (Audio for bytes that are no WAV file or hold no samples).
Recognition recognise_wav_file(whisper_context& model, WavSpeech& audio,
                               const RecognitionOptions& options, WindowLayout windows = {});
// The same for the file at `path`, opened here.
Recognition recognise_wav_file(whisper_context& model, const std::filesystem::path& path,
                               const RecognitionOptions& options, WindowLayout windows = {});

// Recognises one window of prepared samples with the options the windows before it leave: the
// language of the first, the text of the last as prompt. Its times count from the window's
// start.
using WindowRecogniser =
    std::function<Recognition(std::span<const float> window, const RecognitionOptions& options)>;

// Blocking. recognise_wav_file's windows, each given to `recognise` (this machine's recogniser,
// or another machine's); throws what it throws, and as recognise_wav_file does.
Recognition recognise_wav_windows(WavSpeech& audio, const RecognitionOptions& options,
                                  const WindowRecogniser& recognise, WindowLayout windows = {});

// Where to end a window of `signal`: the middle of its quietest second (least energy) among
// those that start in its last `search` samples, the latest of equals; `signal.size()` when it
// is too short to search.
std::size_t quietest_cut(std::span<const float> signal, std::size_t search);

// Each segment's trimmed text followed by "\n".
std::string transcript_text(const Transcript& transcript);
// SubRip blocks: number, "start --> end", trimmed text with "-->" made "->", empty line.
std::string transcript_srt(const Transcript& transcript);
// Hundredths of a second as "HH:MM:SS,mmm" (hours take more digits from 100 on).
std::string srt_timestamp(std::int64_t hundredths);

}  // namespace sorvanel::whisper
