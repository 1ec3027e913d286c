#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// RIFF/WAVE files of 16-bit PCM samples: a streaming writer for the audio conversion and a
// reader, a block at a time, for the recognition.
namespace sorvanel::whisper {

struct WavFormat {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;
  bool operator==(const WavFormat&) const = default;
};

// What the conversion writes and the recogniser reads: 16 kHz, mono, 16-bit.
inline constexpr WavFormat speech_format{1, 16000, 16};
inline constexpr std::uint64_t wav_header_bytes = 44;

// The 44-byte header of a PCM WAV file of `format` whose data chunk holds `data_bytes` (its
// length fields clamped to 32 bits).
std::array<unsigned char, wav_header_bytes> wav_header(const WavFormat& format,
                                                       std::uint64_t data_bytes);

// The largest WAV file of that format a conversion under `max_minutes` writes: the header and
// 32,000 bytes a second of audio; 0 for no limit.
constexpr std::uint64_t wav_size_limit(std::int64_t max_minutes) {
  return max_minutes <= 0
             ? 0
             : wav_header_bytes + static_cast<std::uint64_t>(max_minutes) * 60 *
                                      speech_format.sample_rate * speech_format.channels * 2;
}

// Writes samples one after another; finish() completes the header's length fields. The file
// is created (or truncated) by the constructor. Errors throw IoError naming the path.
class WavWriter {
 public:
  WavWriter(const std::filesystem::path& path, WavFormat format);
  ~WavWriter();  // closes without completing the header when finish() was not called
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Samples in order, interleaved by channel.
  void write_samples(std::span<const std::int16_t> samples);
  // Completes the header, flushes and closes.
  void finish();

 private:
  [[noreturn]] void fail(const std::string& what);

  std::filesystem::path path_;
  WavFormat format_;
  std::FILE* file_ = nullptr;
  std::uint64_t data_bytes_ = 0;
};

// A WAV file of 16-bit PCM (also in the extensible header form), read a block at a time. The
// constructor reads the header: it throws IoError when the file cannot be read and Error
// ("invalid WAV data: ...") when its bytes are no such file. A data chunk that claims more
// bytes than the file holds gives the whole frames that are there.
class WavFileReader {
 public:
  explicit WavFileReader(const std::filesystem::path& path);
  ~WavFileReader();
  WavFileReader(const WavFileReader&) = delete;
  WavFileReader& operator=(const WavFileReader&) = delete;

  const WavFormat& format() const { return format_; }
  // Whole frames the data chunk holds.
  std::uint64_t frames() const { return data_bytes_ / frame_bytes_; }
  // Reads the next samples, interleaved, up to `max` of them and whole frames only, into `to`;
  // returns how many, 0 at the end. Throws IoError.
  std::size_t read(std::int16_t* to, std::size_t max);

 private:
  std::size_t read_at(std::uint64_t offset, char* to, std::size_t count) const;

  std::filesystem::path path_;
  int fd_ = -1;
  WavFormat format_;
  std::size_t frame_bytes_ = 2;
  std::uint64_t data_at_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t at_ = 0;  // data bytes read so far
};

}  // namespace sorvanel::whisper
