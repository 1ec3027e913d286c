#include "whisper/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sorvanel::whisper {
namespace {

struct Shape {
  double k, alpha;
};

Shape shape(double frequency, double q) {
  const double w0 = 2.0 * std::numbers::pi * frequency / recognition_rate;
  return {std::cos(w0), std::sin(w0) / (2.0 * q)};
}

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return Biquad(b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0);
}

}  // namespace

Biquad Biquad::low_pass(double frequency, double q) {
  const auto [k, alpha] = shape(frequency, q);
  return normalised((1 - k) / 2, 1 - k, (1 - k) / 2, 1 + alpha, -2 * k, 1 - alpha);
}

Biquad Biquad::high_pass(double frequency, double q) {
  const auto [k, alpha] = shape(frequency, q);
  return normalised((1 + k) / 2, -(1 + k), (1 + k) / 2, 1 + alpha, -2 * k, 1 - alpha);
}

double Biquad::process(double x) {
  const double y = b0 * x + b1 * x1_ + b2 * x2_ - a1 * y1_ - a2 * y2_;
  x2_ = x1_;
  x1_ = x;
  y2_ = y1_;
  y1_ = y;
  return y;
}

namespace {

// Calls `emit` with each sample of the first channel at 16 kHz, in order, without holding
// the resampled signal.
template <typename Emit>
void each_first_channel_sample_at_16k(std::span<const std::int16_t> interleaved, unsigned channels,
                                      std::uint32_t sample_rate, Emit emit) {
  if (channels == 0 || sample_rate == 0) return;
  const std::size_t frames = interleaved.size() / channels;
  auto at = [&](std::size_t frame) { return static_cast<double>(interleaved[frame * channels]); };
  if (sample_rate == recognition_rate) {
    for (std::size_t i = 0; i < frames; ++i) emit(at(i));
    return;
  }
  if (frames == 0) return;
  const std::size_t n =
      static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * recognition_rate / sample_rate);
  const double step = static_cast<double>(sample_rate) / recognition_rate;
  for (std::size_t j = 0; j < n; ++j) {
    const double position = static_cast<double>(j) * step;
    const std::size_t i = std::min(static_cast<std::size_t>(position), frames - 1);
    const std::size_t next = std::min(i + 1, frames - 1);
    const double fraction = position - static_cast<double>(i);
    emit(at(i) + (at(next) - at(i)) * fraction);
  }
}

std::size_t samples_at_16k(std::size_t interleaved, unsigned channels, std::uint32_t rate) {
  if (channels == 0 || rate == 0) return 0;
  const std::size_t frames = interleaved / channels;
  return rate == recognition_rate ? frames
                                  : static_cast<std::size_t>(static_cast<std::uint64_t>(frames) *
                                                             recognition_rate / rate);
}

}  // namespace

std::vector<double> first_channel_at_16k(std::span<const std::int16_t> interleaved,
                                         unsigned channels, std::uint32_t sample_rate) {
  std::vector<double> out;
  out.reserve(samples_at_16k(interleaved.size(), channels, sample_rate));
  each_first_channel_sample_at_16k(interleaved, channels, sample_rate,
                                   [&](double x) { out.push_back(x); });
  return out;
}

SpeechPreparation::SpeechPreparation(unsigned channels, std::uint32_t sample_rate,
                                     std::uint64_t expected_frames)
    : channels_(channels),
      rate_(sample_rate),
      step_(sample_rate == 0 ? 1.0 : static_cast<double>(sample_rate) / recognition_rate),
      low_(Biquad::low_pass(3000.0, 0.5)),
      high_(Biquad::high_pass(200.0, 0.5)) {
  if (expected_frames > 0) {
    out_.reserve(samples_at_16k(static_cast<std::size_t>(expected_frames), 1, sample_rate));
  }
}

void SpeechPreparation::emit(double x) {
  const double y = high_.process(low_.process(x));
  const auto q = static_cast<std::int16_t>(std::lrint(std::clamp(y, -32768.0, 32767.0)));
  out_.push_back(static_cast<float>(q) / 32768.0f);
}

// Output sample j lies at input position j·step and is interpolated between the frames on
// either side, so it is emitted once the frame after that position has been fed.
void SpeechPreparation::feed(std::span<const std::int16_t> interleaved) {
  if (channels_ == 0 || rate_ == 0) return;
  const std::size_t frames = interleaved.size() / channels_;
  for (std::size_t k = 0; k < frames; ++k) {
    const auto x = static_cast<double>(interleaved[k * channels_]);
    if (rate_ == recognition_rate) {
      emit(x);
    } else if (frames_ > 0) {
      const auto previous = static_cast<double>(frames_ - 1);
      while (true) {
        const double position = static_cast<double>(next_) * step_;
        if (static_cast<std::uint64_t>(position) >= frames_) break;
        emit(last_ + (x - last_) * (position - previous));
        ++next_;
      }
    }
    last_ = x;
    ++frames_;
  }
}

void SpeechPreparation::end() {
  if (ended_) return;
  ended_ = true;
  if (channels_ != 0 && rate_ != 0 && rate_ != recognition_rate && frames_ > 0) {
    const std::uint64_t n = frames_ * recognition_rate / rate_;
    // Positions at or past the last frame take its value.
    for (; next_ < n; ++next_) emit(last_);
    // Downsampling may have emitted one past the end the whole signal has; take() held it
    // back.
    const std::uint64_t excess = taken_ + out_.size() > n ? taken_ + out_.size() - n : 0;
    out_.resize(out_.size() -
                static_cast<std::size_t>(std::min<std::uint64_t>(excess, out_.size())));
  }
}

std::size_t SpeechPreparation::take(std::vector<float>& to, std::size_t max) {
  const std::size_t ready = ended_ || out_.empty() ? out_.size() : out_.size() - 1;
  const std::size_t n = std::min(ready, max);
  to.insert(to.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
  taken_ += n;
  return n;
}

std::vector<float> SpeechPreparation::finish() {
  end();
  return std::move(out_);
}

std::vector<float> prepare_for_recognition(std::span<const std::int16_t> interleaved,
                                           unsigned channels, std::uint32_t sample_rate) {
  SpeechPreparation preparation(channels, sample_rate,
                                channels == 0 ? 0 : interleaved.size() / channels);
  preparation.feed(interleaved);
  return preparation.finish();
}

}  // namespace sorvanel::whisper
