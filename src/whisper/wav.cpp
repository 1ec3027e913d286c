/*
 * Lays out and parses the RIFF container around 16-bit samples. The writer puts down a header with
 * zero lengths, counts the bytes it appends, and goes back in finish() to write the same header
 * with the real lengths. The reader's constructor walks the chunks to find the format and the byte
 * range of the samples; later reads serve that range by absolute offset and advance only at_.
 * Header fields are assembled byte by byte, so the host's byte order does not matter there.
 */
#include "whisper/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "error.hpp"

namespace sorvanel::whisper {
namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so 10 00 00 00 (hex) gives 16. The cast stops a byte above
  // 0x7F from being sign-extended into the higher bits. Callers check beforehand that four bytes
  // exist at `at`.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Lengths are 32-bit fields; a file past 4 GiB keeps the largest value (readers then take
// what is there).
std::uint32_t clamp_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

[[noreturn]] void bad_wav(const std::string& what) {
  throw Error("invalid WAV data: " + what);
}

}  // namespace

std::array<unsigned char, wav_header_bytes> wav_header(const WavFormat& f,
                                                       std::uint64_t data_bytes) {
  std::array<unsigned char, wav_header_bytes> bytes{};
  unsigned char* h = bytes.data();
  // Bytes of one frame, a sample for each channel: 2 for 16-bit mono, 4 for stereo.
  const auto block_align = static_cast<std::uint16_t>(f.channels * (f.bits_per_sample / 8));
  std::memcpy(h, "RIFF", 4);
  // The RIFF length leaves out its own 8 leading bytes, so 32,000 data bytes give 32,036.
  put_u32(h + 4, clamp_u32(wav_header_bytes - 8 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, format_pcm);
  put_u16(h + 22, f.channels);
  put_u32(h + 24, f.sample_rate);
  put_u32(h + 28, f.sample_rate * block_align);
  put_u16(h + 32, block_align);
  put_u16(h + 34, f.bits_per_sample);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, clamp_u32(data_bytes));
  return bytes;
}

WavWriter::WavWriter(const std::filesystem::path& path, WavFormat format)
    : path_(path), format_(format) {
  // Checked before the file is opened, so a refused format does not truncate an existing file.
  if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample != 16) {
    throw Error("cannot write a WAV file with " + std::to_string(format.channels) + " channels, " +
                std::to_string(format.sample_rate) + " Hz and " +
                std::to_string(format.bits_per_sample) + " bits per sample");
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw os_error("cannot create \"" + path.string() + "\"", errno);
  // Large writes: a packet's few kilobytes at a time would mean a system call each.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 18);
  // Reserves the first 44 bytes, so that samples start right behind the header and finish() can
  // overwrite it in place.
  const auto h = wav_header(format_, 0);
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) fail("cannot write");
}

WavWriter::~WavWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void WavWriter::fail(const std::string& what) {
  // Saved first, because building the message may change errno.
  const int e = errno;
  throw os_error(what + " \"" + path_.string() + "\"", e);
}

void WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;  // an empty span may carry no buffer at all
  // Here memory already has the file's byte order, so the whole span goes out in one call.
  if constexpr (std::endian::native == std::endian::little) {
    if (std::fwrite(samples.data(), 2, samples.size(), file_) != samples.size()) {
      fail("cannot write");
    }
  } else {
    for (const std::int16_t sample : samples) {
      unsigned char le[2];
      put_u16(le, static_cast<std::uint16_t>(sample));
      if (std::fwrite(le, 1, 2, file_) != 2) fail("cannot write");
    }
  }
  // Reached only when all samples were accepted, since fail() throws. This sum becomes the data
  // length in finish().
  data_bytes_ += samples.size() * 2;
}

void WavWriter::finish() {
  const auto h = wav_header(format_, data_bytes_);
  // The samples are flushed before the seek, and the second flush makes a failed header write show
  // up here, while it can still be reported.
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(h.data(), 1, h.size(), file_) != h.size() || std::fflush(file_) != 0) {
    fail("cannot complete");
  }
  // Cleared before closing: fclose() gives up the stream even when it fails, and the destructor
  // would otherwise close it again. No samples can be written from here on.
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) fail("cannot close");
}

WavFileReader::WavFileReader(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw os_error("cannot open \"" + path.string() + "\"", errno);
  // The destructor does not run for a constructor that throws, so the descriptor has to be closed
  // in the handler below.
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw os_error("cannot read \"" + path.string() + "\"", errno);
    // Opening a directory read-only succeeds, so it has to be turned away explicitly.
    if (S_ISDIR(st.st_mode)) throw os_error("cannot read \"" + path.string() + "\"", EISDIR);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    auto read = [&](std::uint64_t offset, std::size_t count) {
      std::string bytes(count, '\0');
      // Shorter than `count` when the file ends early; the callers check the size before they use
      // the bytes.
      bytes.resize(read_at(offset, bytes.data(), count));
      return bytes;
    };

    const std::string head = read(0, 12);
    if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") {
      bad_wav("no RIFF/WAVE header");
    }
    std::uint16_t tag = 0;
    bool have_format = false;
    std::uint64_t at = 12;
    while (true) {
      const std::string chunk = at + 8 <= file_size ? read(at, 8) : std::string();
      if (chunk.size() < 8) bad_wav(have_format ? "no data chunk" : "no format chunk");
      const std::string_view id = std::string_view(chunk).substr(0, 4);
      const std::uint64_t size = get_u32(chunk, 4);
      const std::uint64_t body = at + 8;
      if (id == "fmt ") {
        // May run past a 16-byte chunk into what follows it, which is why the claimed size is
        // checked as well as the bytes read.
        const std::string b = read(body, 40);
        if (size < 16 || b.size() < 16) bad_wav("short format chunk");
        tag = get_u16(b, 0);
        format_.channels = get_u16(b, 2);
        format_.sample_rate = get_u32(b, 4);
        format_.bits_per_sample = get_u16(b, 14);
        if (tag == format_extensible) {
          if (size < 40 || b.size() < 40) bad_wav("short extensible format chunk");
          tag = get_u16(b, 24);  // the sub-format GUID begins with the format tag
        }
        have_format = true;
      } else if (id == "data") {
        if (!have_format) bad_wav("data chunk before the format chunk");
        if (format_.channels == 0 || format_.sample_rate == 0) {
          bad_wav("no channels or no sample rate");
        }
        // Tested on the final tag: for the extensible form it was replaced by the sub-format's
        // above.
        if (tag != format_pcm || format_.bits_per_sample != 16) {
          bad_wav("unsupported sample format (tag " + std::to_string(tag) + ", " +
                  std::to_string(format_.bits_per_sample) + " bits)");
        }
        frame_bytes_ = 2 * std::size_t{format_.channels};
        // The loop has checked that body lies within the file, so the subtraction cannot wrap. A
        // stereo file claiming 5,000 bytes but holding 1,001 gives 1,000, as frames are 4 bytes.
        std::uint64_t available = std::min<std::uint64_t>(size, file_size - body);
        available -= available % frame_bytes_;
        data_at_ = body;
        data_bytes_ = available;
        break;
      }
      // A 5-byte chunk at 12 puts the next one at 12 + 8 + 5 + 1 = 26. Each step moves at least 8
      // bytes on, so the walk ends at the file size even with empty chunks.
      at = body + size + (size & 1);  // chunks are padded to even sizes
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

WavFileReader::~WavFileReader() {
  ::close(fd_);
}

// Repeats short and interrupted reads, so a result below `count` means the end of the file.
std::size_t WavFileReader::read_at(std::uint64_t offset, char* to, std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, to + done, count - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("cannot read \"" + path_.string() + "\"", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t WavFileReader::read(std::int16_t* to, std::size_t max) {
  // In stereo, a `max` of 5 samples is 10 bytes, cut to 8, so 4 samples are read. `max` must be at
  // least the channel count, since a request rounded down to 0 is treated as the end.
  std::uint64_t want = std::min<std::uint64_t>(data_bytes_ - at_, std::uint64_t{max} * 2);
  want -= want % frame_bytes_;
  std::size_t got =
      want == 0 ? 0 : read_at(data_at_ + at_, reinterpret_cast<char*>(to), std::size_t(want));
  // Drops a frame cut off by the end of the file and keeps at_ on a frame boundary.
  got -= got % frame_bytes_;
  if (got == 0) {  // the end, or the file shrank under us: what was there
    at_ = data_bytes_;
    return 0;
  }
  at_ += got;
  const std::size_t samples = got / 2;
  if constexpr (std::endian::native != std::endian::little) {
    // Swaps in place: both bytes are read before the sample is stored over them.
    for (std::size_t i = 0; i < samples; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(to + i);
      to[i] = static_cast<std::int16_t>(b[0] | b[1] << 8);
    }
  }
  return samples;
}

}  // namespace sorvanel::whisper
