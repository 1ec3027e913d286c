#include "whisper/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "error.hpp"

namespace sorvanel::whisper {
namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;
constexpr std::size_t header_size = 44;

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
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

void header(unsigned char* h, const WavFormat& f, std::uint64_t data_bytes) {
  const std::uint16_t block_align =
      static_cast<std::uint16_t>(f.channels * (f.bits_per_sample / 8));
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, clamp_u32(36 + data_bytes));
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
}

[[noreturn]] void bad_wav(const std::string& what) {
  throw Error("invalid WAV data: " + what);
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, WavFormat format)
    : path_(path), format_(format) {
  if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample == 0 ||
      format.bits_per_sample % 8 != 0 || format.bits_per_sample > 32) {
    throw Error("cannot write a WAV file with " + std::to_string(format.channels) + " channels, " +
                std::to_string(format.sample_rate) + " Hz and " +
                std::to_string(format.bits_per_sample) + " bits per sample");
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw os_error("cannot create \"" + path.string() + "\"", errno);
  // Large writes: a packet's few kilobytes at a time would mean a system call each.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 18);
  unsigned char h[header_size];
  header(h, format_, 0);
  if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) fail("cannot write");
}

WavWriter::~WavWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void WavWriter::fail(const std::string& what) {
  const int e = errno;
  throw os_error(what + " \"" + path_.string() + "\"", e);
}

void WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;  // an empty span may carry no buffer at all
  const std::size_t width = format_.bits_per_sample / 8;
  if constexpr (std::endian::native == std::endian::little) {
    if (width == 2) {
      if (std::fwrite(samples.data(), 2, samples.size(), file_) != samples.size()) {
        fail("cannot write");
      }
      data_bytes_ += samples.size() * 2;
      return;
    }
  }
  buffer_.resize(samples.size() * width);
  unsigned char* out = buffer_.data();
  for (const std::int16_t sample : samples) {
    if (width == 1) {
      *out++ = static_cast<unsigned char>((sample >> 8) + 128);
      continue;
    }
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(sample));
    for (std::size_t i = 0; i < width; ++i) *out++ = static_cast<unsigned char>(v >> (8 * i));
  }
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) fail("cannot write");
  data_bytes_ += buffer_.size();
}

void WavWriter::finish() {
  unsigned char h[header_size];
  header(h, format_, data_bytes_);
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(h, 1, sizeof h, file_) != sizeof h || std::fflush(file_) != 0) {
    fail("cannot complete");
  }
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) fail("cannot close");
}

namespace {

// Where the samples of a WAV file are and how they are stored.
struct WavLayout {
  WavFormat format;
  bool flt = false;
  std::size_t width = 0;         // bytes per sample
  std::uint64_t data_at = 0;     // offset of the first sample
  std::uint64_t data_bytes = 0;  // whole frames that are there
};

// Walks the chunks through `read(offset, count)`, which gives up to `count` bytes (fewer at
// the end). A data chunk that claims more bytes than the file holds gives the whole frames
// that are there.
template <typename Read>
WavLayout wav_layout(Read read, std::uint64_t file_size) {
  const std::string head = read(0, 12);
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") {
    bad_wav("no RIFF/WAVE header");
  }
  WavLayout out;
  std::uint16_t tag = 0;
  bool have_format = false;
  std::uint64_t at = 12;
  while (at + 8 <= file_size) {
    const std::string chunk = read(at, 8);
    if (chunk.size() < 8) break;
    const std::string_view id = std::string_view(chunk).substr(0, 4);
    const std::uint64_t size = get_u32(chunk, 4);
    const std::uint64_t body = at + 8;
    if (id == "fmt ") {
      const std::string b = read(body, 40);
      if (size < 16 || b.size() < 16) bad_wav("short format chunk");
      tag = get_u16(b, 0);
      out.format.channels = get_u16(b, 2);
      out.format.sample_rate = get_u32(b, 4);
      out.format.bits_per_sample = get_u16(b, 14);
      if (tag == format_extensible) {
        if (size < 40 || b.size() < 40) bad_wav("short extensible format chunk");
        tag = get_u16(b, 24);  // the sub-format GUID begins with the format tag
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) bad_wav("data chunk before the format chunk");
      const WavFormat& f = out.format;
      if (f.channels == 0 || f.sample_rate == 0) bad_wav("no channels or no sample rate");
      const bool pcm = tag == format_pcm && (f.bits_per_sample == 8 || f.bits_per_sample == 16 ||
                                             f.bits_per_sample == 24 || f.bits_per_sample == 32);
      out.flt = tag == format_float && f.bits_per_sample == 32;
      if (!pcm && !out.flt) {
        bad_wav("unsupported sample format (tag " + std::to_string(tag) + ", " +
                std::to_string(f.bits_per_sample) + " bits)");
      }
      out.width = f.bits_per_sample / 8;
      const std::uint64_t frame = out.width * f.channels;
      std::uint64_t available = std::min<std::uint64_t>(size, file_size - body);
      available -= available % frame;
      out.data_at = body;
      out.data_bytes = available;
      return out;
    }
    at = body + size + (size & 1);  // chunks are padded to even sizes
  }
  if (!have_format) bad_wav("no format chunk");
  bad_wav("no data chunk");
}

// `count` samples stored as the layout says, brought to 16 bits.
void to_16_bits(const WavLayout& layout, const char* p, std::size_t count, std::int16_t* out) {
  const std::size_t width = layout.width;
  for (std::size_t i = 0; i < count; ++i, p += width) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    std::int16_t s = 0;
    if (layout.flt) {
      float v;
      std::memcpy(&v, p, 4);
      const float scaled = std::isnan(v) ? 0.0f : std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
      s = static_cast<std::int16_t>(std::lrintf(scaled));
    } else if (width == 1) {
      s = static_cast<std::int16_t>((u[0] - 128) << 8);
    } else {
      // The two most significant bytes of a little-endian sample.
      s = static_cast<std::int16_t>(u[width - 1] << 8 | u[width - 2]);
    }
    out[i] = s;
  }
}

}  // namespace

DecodedWav decode_wav(std::string_view b) {
  const WavLayout layout = wav_layout(
      [b](std::uint64_t offset, std::size_t count) {
        if (offset >= b.size()) return std::string();
        return std::string(b.substr(static_cast<std::size_t>(offset), count));
      },
      b.size());
  DecodedWav out;
  out.format = layout.format;
  const auto count = static_cast<std::size_t>(layout.data_bytes / layout.width);
  out.samples.resize(count);
  to_16_bits(layout, b.data() + layout.data_at, count, out.samples.data());
  return out;
}

WavFileReader::WavFileReader(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw os_error("cannot open \"" + path.string() + "\"", errno);
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw os_error("cannot read \"" + path.string() + "\"", errno);
    if (S_ISDIR(st.st_mode)) throw os_error("cannot read \"" + path.string() + "\"", EISDIR);
    const WavLayout layout = wav_layout(
        [&](std::uint64_t offset, std::size_t count) {
          std::string bytes(count, '\0');
          bytes.resize(read_at(offset, bytes.data(), count));
          return bytes;
        },
        static_cast<std::uint64_t>(st.st_size));
    format_ = layout.format;
    flt_ = layout.flt;
    width_ = layout.width;
    data_at_ = layout.data_at;
    data_bytes_ = layout.data_bytes;
  } catch (...) {
    ::close(fd_);
    throw;
  }
  frame_bytes_ = width_ * format_.channels;
  // A quarter of a megabyte of the file at a time, whole frames.
  raw_.resize(std::max<std::size_t>(1, (1u << 18) / frame_bytes_) * frame_bytes_);
}

WavFileReader::~WavFileReader() {
  ::close(fd_);
}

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

std::span<const std::int16_t> WavFileReader::next_block() {
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(raw_.size(), data_bytes_ - at_));
  std::size_t got = want == 0 ? 0 : read_at(data_at_ + at_, raw_.data(), want);
  got -= got % frame_bytes_;
  if (got == 0) {  // the end, or the file shrank under us: what was there
    at_ = data_bytes_;
    return {};
  }
  samples_.resize(got / width_);
  to_16_bits({format_, flt_, width_, data_at_, data_bytes_}, raw_.data(), samples_.size(),
             samples_.data());
  at_ += got;
  return samples_;
}

void stream_wav_file(const std::filesystem::path& path,
                     const std::function<void(const WavFormat&, std::uint64_t frames)>& on_format,
                     const std::function<void(std::span<const std::int16_t>)>& on_samples) {
  WavFileReader reader(path);
  on_format(reader.format(), reader.frames());
  for (auto block = reader.next_block(); !block.empty(); block = reader.next_block()) {
    on_samples(block);
  }
}

}  // namespace sorvanel::whisper
