#include "whisper/speech_detection.hpp"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "whisper/library.hpp"
#include "whisper/model_store.hpp"

namespace sorvanel::whisper {
namespace {

constexpr std::size_t samples_per_hundredth = WHISPER_SAMPLE_RATE / 100;

// Silence between two joined parts: whisper.cpp puts 0.1 s between the parts it joins itself.
constexpr std::size_t gap_samples = WHISPER_SAMPLE_RATE / 10;

// whisper.cpp's model reader over bytes in memory; like a file stream, it reaches its end when
// a read finds too few bytes.
struct MemoryReader {
  const std::string* bytes;
  std::size_t at = 0;
  bool ended = false;
};

std::size_t read_memory(void* context, void* to, std::size_t size) {
  auto& reader = *static_cast<MemoryReader*>(context);
  const std::size_t left = reader.bytes->size() - reader.at;
  const std::size_t n = std::min(size, left);
  std::memcpy(to, reader.bytes->data() + reader.at, n);
  reader.at += n;
  if (n < size) {
    std::memset(static_cast<char*>(to) + n, 0, size - n);
    reader.ended = true;
  }
  return n;
}

bool memory_ended(void* context) {
  return static_cast<MemoryReader*>(context)->ended;
}

void no_close(void*) {}

int checked_length(std::span<const float> signal) {
  if (signal.size() > static_cast<std::size_t>(INT_MAX)) {
    throw WhisperError(WhisperError::Kind::Audio, "the audio is too long");
  }
  return static_cast<int>(signal.size());
}

}  // namespace

SpeechDetector::SpeechDetector(const VadModel& model, int threads) {
  route_library_log();
  MemoryReader reader{&model.bytes};
  whisper_model_loader loader{};
  loader.context = &reader;
  loader.read = read_memory;
  loader.eof = memory_ended;
  loader.close = no_close;
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = std::max(1, threads);
  params.use_gpu = false;
  try {
    context_ = whisper_vad_init_with_params(&loader, params);
  } catch (const std::exception& e) {
    throw WhisperError(
        WhisperError::Kind::ModelLoad,
        "whisper.cpp cannot load the voice activity model " + model.name + ": " + e.what());
  }
  if (context_ == nullptr) {
    throw WhisperError(
        WhisperError::Kind::ModelLoad,
        with_library_reason("whisper.cpp rejected the voice activity model " + model.name));
  }
}

SpeechDetector::~SpeechDetector() {
  whisper_vad_free(context_);
}

std::vector<float> SpeechDetector::probabilities(std::span<const float> signal) {
  route_library_log();
  if (!whisper_vad_detect_speech(context_, signal.data(), checked_length(signal))) {
    throw WhisperError(WhisperError::Kind::Recognition,
                       with_library_reason("whisper.cpp's voice activity detection failed"));
  }
  const float* probs = whisper_vad_probs(context_);
  return std::vector<float>(probs, probs + whisper_vad_n_probs(context_));
}

std::vector<SpeechPart> SpeechDetector::detect(std::span<const float> signal) {
  route_library_log();
  // whisper.cpp's defaults, those whisper-cli --vad takes: a probability of 0.5 is speech,
  // speech shorter than 0.25 s is none, a pause of 0.1 s ends it, 30 ms of padding around it.
  const whisper_vad_params params = whisper_vad_default_params();
  std::unique_ptr<whisper_vad_segments, decltype(&whisper_vad_free_segments)> found(
      whisper_vad_segments_from_samples(context_, params, signal.data(), checked_length(signal)),
      whisper_vad_free_segments);
  if (!found) {
    throw WhisperError(WhisperError::Kind::Recognition,
                       with_library_reason("whisper.cpp's voice activity detection failed"));
  }
  std::vector<SpeechPart> parts;
  const int count = whisper_vad_segments_n_segments(found.get());
  for (int i = 0; i < count; ++i) {
    // Hundredths of a second, as whole numbers in floats.
    auto at = [&](float hundredths) {
      const auto n = static_cast<std::size_t>(std::max(0.0f, hundredths)) * samples_per_hundredth;
      return std::min(n, signal.size());
    };
    SpeechPart part{at(whisper_vad_segments_get_segment_t0(found.get(), i)),
                    at(whisper_vad_segments_get_segment_t1(found.get(), i))};
    // whisper.cpp's own joining takes a little more of each part but the last, so that a word
    // cut at the part's end is still whole.
    if (i + 1 < count) {
      part.end =
          std::min(signal.size(),
                   part.end + static_cast<std::size_t>(params.samples_overlap *
                                                       static_cast<float>(WHISPER_SAMPLE_RATE)));
    }
    if (part.end > part.start) parts.push_back(part);
  }
  return parts;
}

JoinedSpeech::JoinedSpeech(std::span<const float> signal, const std::vector<SpeechPart>& parts) {
  for (const SpeechPart& part : parts) {
    const std::size_t start = std::min(part.start, signal.size());
    const std::size_t end = std::clamp(part.end, start, signal.size());
    if (end == start) continue;
    if (!samples_.empty()) samples_.insert(samples_.end(), gap_samples, 0.0f);
    pieces_.push_back({samples_.size(), start, end - start});
    samples_.insert(samples_.end(), signal.begin() + static_cast<std::ptrdiff_t>(start),
                    signal.begin() + static_cast<std::ptrdiff_t>(end));
    speech_samples_ += end - start;
  }
}

std::int64_t JoinedSpeech::original(std::int64_t joined, bool is_end) const {
  if (pieces_.empty()) return joined;
  const std::size_t at =
      static_cast<std::size_t>(std::max<std::int64_t>(joined, 0)) * samples_per_hundredth;
  // The last piece that starts at or before the time.
  auto next = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                               [](std::size_t t, const Piece& p) { return t < p.joined; });
  const Piece& piece = next == pieces_.begin() ? pieces_.front() : *(next - 1);
  std::size_t original = 0;
  if (at < piece.joined + piece.length) {
    original = piece.original + (at - std::min(at, piece.joined));
  } else if (is_end || next == pieces_.end()) {
    original = piece.original + piece.length;
  } else {
    original = next->original;
  }
  return static_cast<std::int64_t>(original / samples_per_hundredth);
}

}  // namespace sorvanel::whisper
