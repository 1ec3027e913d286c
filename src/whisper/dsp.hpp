#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The audio preparation before recognition: 16 kHz mono, band-limited to speech, as floats.
namespace sorvanel::whisper {

inline constexpr std::uint32_t recognition_rate = 16000;

// First channel of each frame, brought to 16 kHz by linear interpolation between neighbouring
// frames in one pass (nothing is interpolated when the input already has 16 kHz).
std::vector<double> first_channel_at_16k(std::span<const std::int16_t> interleaved,
                                         unsigned channels, std::uint32_t sample_rate);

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

// The preparation below fed a block at a time, so that long audio never needs more than the
// prepared floats: give it whole frames in order, then take the result, whole or a part at a
// time.
class SpeechPreparation {
 public:
  // `expected_frames` only sizes the result in advance.
  SpeechPreparation(unsigned channels, std::uint32_t sample_rate,
                    std::uint64_t expected_frames = 0);
  void feed(std::span<const std::int16_t> interleaved);
  // After the last feed: the samples that wait for no further frame.
  void end();
  // Moves up to `max` prepared samples to the end of `to`; returns how many. Before end() the
  // last sample prepared stays back (the end may drop it).
  std::size_t take(std::vector<float>& to, std::size_t max);
  // end(), then everything that was not taken.
  std::vector<float> finish();

 private:
  void emit(double x);

  unsigned channels_;
  std::uint32_t rate_;
  double step_;
  std::uint64_t frames_ = 0;  // frames fed so far
  std::uint64_t next_ = 0;    // index of the next output sample
  double last_ = 0;           // the first channel of the last frame fed
  Biquad low_;
  Biquad high_;
  bool ended_ = false;
  std::uint64_t taken_ = 0;  // samples moved out by take()
  std::vector<float> out_;
};

// The whole preparation: first channel at 16 kHz, low-pass at 3000 Hz then high-pass at
// 200 Hz (Q 0.5), quantised to 16 bits and scaled to [-1, 1).
std::vector<float> prepare_for_recognition(std::span<const std::int16_t> interleaved,
                                           unsigned channels, std::uint32_t sample_rate);

}  // namespace sorvanel::whisper
