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

SpeechFilter::SpeechFilter()
    : low_(Biquad::low_pass(3000.0, 0.5)), high_(Biquad::high_pass(200.0, 0.5)) {}

void SpeechFilter::apply(std::span<const std::int16_t> samples, std::vector<float>& out) {
  for (const std::int16_t sample : samples) {
    const double y = high_.process(low_.process(static_cast<double>(sample)));
    const auto q = static_cast<std::int16_t>(std::lrint(std::clamp(y, -32768.0, 32767.0)));
    out.push_back(static_cast<float>(q) / 32768.0f);
  }
}

}  // namespace sorvanel::whisper
