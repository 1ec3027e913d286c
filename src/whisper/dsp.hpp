#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The audio preparation before recognition: the converted 16 kHz mono samples band-limited to
// speech, as floats.
namespace sorvanel::whisper {

inline constexpr std::uint32_t recognition_rate = 16000;

// A second-order filter of the Audio EQ Cookbook (bilinear transform) at 16 kHz.
class Biquad {
 public:
  Biquad(double nb0, double nb1, double nb2, double na1, double na2)
      : b0(nb0), b1(nb1), b2(nb2), a1(na1), a2(na2) {}
  static Biquad low_pass(double frequency, double q);
  static Biquad high_pass(double frequency, double q);

  double process(double x);

  double b0, b1, b2, a1, a2;  // normalised by a0

 private:
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Low-pass at 3000 Hz then high-pass at 200 Hz (Q 0.5), quantised to 16 bits and scaled to
// [-1, 1). The filters keep their state from one block to the next, so that a signal fed a
// block at a time comes out as it would whole.
class SpeechFilter {
 public:
  SpeechFilter();
  // Appends the prepared form of `samples` (16 kHz mono) to `out`.
  void apply(std::span<const std::int16_t> samples, std::vector<float>& out);

 private:
  Biquad low_;
  Biquad high_;
};

}  // namespace sorvanel::whisper
