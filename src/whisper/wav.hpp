#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// RIFF/WAVE files of integer PCM samples: a streaming writer for the audio conversion and a
// decoder of whole files held in memory for the recognition.
namespace sorvanel::whisper {

struct WavFormat {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 16;
};

// Writes samples one after another; finish() completes the header's length fields. The file
// is created (or truncated) by the constructor. Errors throw IoError naming the path.
class WavWriter {
 public:
  WavWriter(const std::filesystem::path& path, WavFormat format);
  ~WavWriter();  // closes without completing the header when finish() was not called
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Samples in order, stored at the file's sample width (16-bit values are not rescaled for
  // wider files; 8-bit files keep the high byte, as 8-bit WAV is unsigned).
  void write_samples(std::span<const std::int16_t> samples);
  // Completes the header, flushes and closes.
  void finish();

 private:
  [[noreturn]] void fail(const std::string& what);

  std::filesystem::path path_;
  WavFormat format_;
  std::FILE* file_ = nullptr;
  std::uint64_t data_bytes_ = 0;
  std::vector<unsigned char> buffer_;
};

// Samples of a WAV file decoded to 16 bits, interleaved by channel.
struct DecodedWav {
  WavFormat format;
  std::vector<std::int16_t> samples;
};

// Decodes a whole WAV file: integer PCM of 8, 16, 24 or 32 bits (also in the extensible
// header form) or 32-bit float, each sample brought to 16 bits. A data chunk that claims more
// bytes than the file holds gives the whole frames that are there. Throws Error describing
// what is wrong with the bytes.
DecodedWav decode_wav(std::string_view bytes);

// A WAV file of the forms decode_wav reads, read a block at a time. The constructor reads the
// header: it throws IoError when the file cannot be read and Error when its bytes are no WAV
// file.
class WavFileReader {
 public:
  explicit WavFileReader(const std::filesystem::path& path);
  ~WavFileReader();
  WavFileReader(const WavFileReader&) = delete;
  WavFileReader& operator=(const WavFileReader&) = delete;

  const WavFormat& format() const { return format_; }
  // Whole frames the data chunk holds.
  std::uint64_t frames() const { return data_bytes_ / frame_bytes_; }
  // The next samples brought to 16 bits, interleaved, whole frames; empty at the end. Valid
  // until the next call. Throws IoError.
  std::span<const std::int16_t> next_block();

 private:
  std::size_t read_at(std::uint64_t offset, char* to, std::size_t count) const;

  std::filesystem::path path_;
  int fd_ = -1;
  WavFormat format_;
  bool flt_ = false;
  std::size_t width_ = 0;
  std::size_t frame_bytes_ = 0;
  std::uint64_t data_at_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t at_ = 0;  // data bytes read so far
  std::vector<char> raw_;
  std::vector<std::int16_t> samples_;
};

// Reads a WAV file of the forms decode_wav reads a block at a time: `on_format` gets its
// format and the number of whole frames, then `on_samples` the samples brought to 16 bits,
// interleaved, a whole number of frames per call. Throws IoError when the file cannot be
// read and Error when its bytes are no WAV file.
void stream_wav_file(const std::filesystem::path& path,
                     const std::function<void(const WavFormat&, std::uint64_t frames)>& on_format,
                     const std::function<void(std::span<const std::int16_t>)>& on_samples);

}  // namespace sorvanel::whisper
