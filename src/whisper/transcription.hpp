#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct whisper_context;

// The speech recogniser: fetches a Whisper model, prepares the audio of a WAV file and runs
// whisper.cpp over it; formats the result as text and SubRip.
namespace sorvanel::whisper {

enum class WhisperModelKind {
  TinyEn,
  Tiny,
  BaseEn,
  Base,
  SmallEn,
  Small,
  MediumEn,
  Medium,
  LargeV1,
  LargeV2,
  LargeV3,
};

// "tiny.en.bin", "base.bin", "large-v3.bin", ...: the file name after "ggml-".
std::string_view model_file_name(WhisperModelKind kind);

// A failure of the recogniser. Its debug form, used in error texts, names the kind:
// `ModelFetch("GET ...: HTTP status 404")`.
class WhisperError : public Error {
 public:
  enum class Kind { ModelFetch, ModelLoad, Audio, Recognition, Cancelled };
  WhisperError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string debug_form() const;

 private:
  Kind kind_;
};

// SHA-1 digests (40 lower-case hexadecimal digits) of the published ggml model files by file
// name ("ggml-base.en.bin"), as whisper.cpp's models listing gives them.
const std::map<std::string, std::string, std::less<>>& published_model_sha1();

// The SHA-1 of a model file's bytes in the table's form. Throws WhisperError(ModelFetch)
// when it cannot be computed.
std::string sha1_hex(std::string_view bytes);

// Where models come from: the repository address (ends in "/"), optionally a folder that
// keeps downloaded models between transcriptions, and SHA-1 digests by file name that win
// over the published ones (and admit files the listing does not name).
struct ModelSource {
  std::string repository_url;
  std::optional<std::filesystem::path> keep_dir;
  std::map<std::string, std::string> sha1_pins;
};

struct WhisperContextFree {
  void operator()(whisper_context* context) const;
};
// A loaded model; released with whisper_free when it goes.
using LoadedModel = std::unique_ptr<whisper_context, WhisperContextFree>;

// Blocking. Downloads "ggml-<file name>" from the repository into memory (the body must have
// the length its Content-Length declares) or, with a keep folder, loads it from there when
// present and stores a fresh download there. Every model is checked against its SHA-1 (the
// source's pin, else the published digest) before it is loaded or kept: a file without a
// known digest is not fetched, a download that does not match is dropped, a kept file that
// does not match is removed (kept files are checked once per process). Throws WhisperError
// (ModelFetch names the file and both digests); `cancelled` stops a download in progress.
LoadedModel fetch_model(WhisperModelKind kind, const ModelSource& source,
                        const std::atomic<bool>* cancelled = nullptr);

// Builds a context from model bytes in memory (GPU off). Throws WhisperError (ModelLoad).
LoadedModel load_model(std::string_view bytes);

struct TranscriptSegment {
  std::int64_t start = 0;  // hundredths of a second
  std::int64_t end = 0;
  std::string text;
  bool operator==(const TranscriptSegment&) const = default;
};
using Transcript = std::vector<TranscriptSegment>;

// Blocking. Reads a WAV file once, a block at a time, into the prepared 16 kHz mono signal
// (first channel, band-limited, as floats), so that no copy of the file is held. Throws
// IoError when the file cannot be read, WhisperError (Audio) when it is no WAV file or
// `cancelled` turned true.
std::vector<float> prepare_wav_file(const std::filesystem::path& path,
                                    const std::atomic<bool>* cancelled = nullptr);

// Called from whisper.cpp's worker with the share of the audio recognised so far (0-100).
using RecognitionProgress = std::function<void(int percent)>;

// Blocking. Recognises prepared 16 kHz mono samples with beam search (5 beams) on `threads`
// threads (default: every logical processor). `cancelled` aborts the recognition through
// whisper.cpp's abort callback. Throws WhisperError.
Transcript recognise_samples(whisper_context& model, std::span<const float> samples,
                             bool translate, bool token_timestamps,
                             std::optional<int> threads = std::nullopt,
                             const std::atomic<bool>* cancelled = nullptr,
                             const RecognitionProgress& progress = {});

// Blocking. Decodes WAV bytes held in memory, prepares them and recognises them as above.
Transcript recognise_wav(whisper_context& model, std::string_view wav_bytes, bool translate,
                         bool token_timestamps, std::optional<int> threads = std::nullopt,
                         const std::atomic<bool>* cancelled = nullptr);

// Each segment's trimmed text followed by "\n".
std::string transcript_text(const Transcript& transcript);
// SubRip blocks: number, "start --> end", trimmed text with "-->" made "->", empty line.
std::string transcript_srt(const Transcript& transcript);
// Hundredths of a second as "HH:MM:SS,mmm" (hours take more digits from 100 on).
std::string srt_timestamp(std::int64_t hundredths);

}  // namespace sorvanel::whisper
