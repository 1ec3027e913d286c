#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct whisper_vad_context;

// whisper.cpp's voice activity detection (Silero) over a prepared 16 kHz signal, and the signal
// of its speech alone, with the way back from times in it to times in the whole signal.
namespace sorvanel::whisper {

struct VadModel;

// A stretch of a signal that holds speech, in samples: [start, end).
struct SpeechPart {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const SpeechPart&) const = default;
};

class SpeechDetector {
 public:
  // Builds whisper.cpp's detector from the model's bytes, with `threads` threads. Throws
  // WhisperError (ModelLoad) when whisper.cpp rejects them.
  SpeechDetector(const VadModel& model, int threads);
  ~SpeechDetector();
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;

  // The stretches of `signal` that hold speech, in order, with whisper.cpp's default
  // parameters (their padding included). Throws WhisperError (Recognition) when the detection
  // fails.
  std::vector<SpeechPart> detect(std::span<const float> signal);

  // The probability of speech that the model gives each 512-sample chunk of `signal`.
  std::vector<float> probabilities(std::span<const float> signal);

 private:
  whisper_vad_context* context_ = nullptr;
};

// The speech of a signal as one signal, its parts joined with a short silence between them so
// that one part's words do not run into the next one's.
class JoinedSpeech {
 public:
  JoinedSpeech(std::span<const float> signal, const std::vector<SpeechPart>& parts);

  const std::vector<float>& samples() const { return samples_; }
  // Samples of the whole signal that the parts hold (silence between them not counted).
  std::size_t speech_samples() const { return speech_samples_; }

  // A time in the joined signal (hundredths of a second) as a time in the whole signal. A time
  // in the silence between two parts is the end of the one before as an end, the start of the
  // one after as a start.
  std::int64_t start_time(std::int64_t joined) const { return original(joined, false); }
  std::int64_t end_time(std::int64_t joined) const { return original(joined, true); }

 private:
  struct Piece {
    std::size_t joined = 0;    // where it starts in the joined signal
    std::size_t original = 0;  // where it starts in the whole signal
    std::size_t length = 0;
  };
  std::int64_t original(std::int64_t joined, bool is_end) const;

  std::vector<float> samples_;
  std::vector<Piece> pieces_;
  std::size_t speech_samples_ = 0;
};

}  // namespace sorvanel::whisper
