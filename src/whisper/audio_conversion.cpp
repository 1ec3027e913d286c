#include "whisper/audio_conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "error.hpp"
#include "whisper/wav.hpp"
#include "logging.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;

constexpr int read_buffer_size = 65536;
constexpr int default_channels = 2;
constexpr int default_sample_rate = 48000;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The media file, read through FFmpeg's buffered stream.
struct FileSource {
  int fd = -1;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
};

int read_file(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<FileSource*>(opaque)->fd;
  while (true) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<FileSource*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// One sample as a signed 16-bit value at full scale, clamped, rounded half away from zero;
// NaN fails every comparison and becomes 0.
inline std::int16_t from_float(float x) {
  const float v = x * 32768.0f;
  return v >= 32767.0f    ? std::int16_t{32767}
         : v <= -32768.0f ? std::int16_t{-32768}
         : v >= 0.0f      ? static_cast<std::int16_t>(v + 0.5f)
         : v < 0.0f       ? static_cast<std::int16_t>(v - 0.5f)
                          : std::int16_t{0};
}

std::int16_t sample_at(const AVFrame& frame, AVSampleFormat format, int channels, int channel,
                       int index) {
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int width = av_get_bytes_per_sample(format);
  const std::uint8_t* base =
      planar ? frame.extended_data[channel] + static_cast<std::ptrdiff_t>(index) * width
             : frame.extended_data[0] +
                   (static_cast<std::ptrdiff_t>(index) * channels + channel) * width;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return static_cast<std::int16_t>((base[0] - 128) * 256);
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, base, 2);
      return v;
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, base, 4);
      return static_cast<std::int16_t>(v >> 16);
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, base, 8);
      return static_cast<std::int16_t>(v >> 48);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, base, 4);
      return from_float(v);
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, base, 8);
      return from_float(static_cast<float>(v));
    }
    default:
      throw Error(std::string("unsupported decoded sample format ") +
                  (av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "?"));
  }
}

// Interleaves one decoded frame into `out` as signed 16-bit samples. Planar float, what the
// AAC decoder gives, takes the short way.
void interleave(const AVFrame& frame, std::vector<std::int16_t>& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = frame.ch_layout.nb_channels;
  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  out.resize(frames * static_cast<std::size_t>(channels));
  if (format == AV_SAMPLE_FMT_FLTP) {
    for (int c = 0; c < channels; ++c) {
      const auto* in = reinterpret_cast<const float*>(frame.extended_data[c]);
      std::int16_t* to = out.data() + c;
      for (std::size_t i = 0; i < frames; ++i, to += channels) {
        *to = from_float(in[i]);
      }
    }
    return;
  }
  std::size_t k = 0;
  for (int i = 0; i < frame.nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) out[k++] = sample_at(frame, format, channels, c, i);
  }
}

// Removes the unfinished file unless the conversion completed.
struct TemporaryFile {
  fs::path path;
  bool kept = false;
  ~TemporaryFile() {
    if (!kept) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

// FFmpeg would print its own complaints about damaged input on standard error; what matters
// reaches our log through the errors it returns.
void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

std::string convert_audio(const std::string& input, const std::atomic<bool>* cancelled) {
  const auto log = logging::get("sorvanel::whisper");
  const std::string output = input + ".wav";

  std::error_code status_error;
  if (fs::exists(fs::symlink_status(output, status_error))) {
    log->info("✅ Conversion exists. Loading: {}", output);
    return output;
  }
  log->info("🎵 Starting audio conversion from: {}", input);
  quiet_library_log();

  FileSource source;
  source.fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0) throw os_error("cannot open \"" + input + "\"", errno);
  struct stat st {};
  if (::fstat(source.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw os_error("cannot read \"" + input + "\"", EISDIR);
  }

  auto* buffer = static_cast<unsigned char*>(av_malloc(read_buffer_size));
  if (buffer == nullptr) throw Error("out of memory for the read buffer");
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, read_buffer_size, 0, &source, read_file, nullptr, seek_file));
  if (!io) {
    av_free(buffer);
    throw Error("out of memory for the media stream");
  }

  // The ".mp4" name is only a hint: the container is recognised by its content.
  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) throw Error("out of memory for the demuxer");
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (const int e = avformat_open_input(&raw_format, "media.mp4", nullptr, nullptr); e < 0) {
    throw Error("cannot read the media container: " + av_error_text(e));
  }
  std::unique_ptr<AVFormatContext, FormatFree> format(raw_format);

  const AVStream* track = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_id == AV_CODEC_ID_AAC) {
      track = format->streams[i];
      break;
    }
  }
  if (track == nullptr) throw Error("No AAC track found");

  const AVCodecParameters& params = *track->codecpar;
  const int channels =
      params.ch_layout.nb_channels > 0 ? params.ch_layout.nb_channels : default_channels;
  const int sample_rate = params.sample_rate > 0 ? params.sample_rate : default_sample_rate;
  log->info("📈 Input audio: {} channels, {} Hz", channels, sample_rate);

  const AVCodec* codec = avcodec_find_decoder(params.codec_id);
  if (codec == nullptr) throw Error("Unsupported codec: no decoder for AAC");
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw Error("Unsupported codec: out of memory");
  if (const int e = avcodec_parameters_to_context(decoder.get(), &params); e < 0) {
    throw Error("Unsupported codec: " + av_error_text(e));
  }
  if (const int e = avcodec_open2(decoder.get(), codec, nullptr); e < 0) {
    throw Error("Unsupported codec: " + av_error_text(e));
  }

  // Samples are always written as 16-bit integers, whatever width a track declares.
  TemporaryFile partial{output + ".part"};
  WavWriter wav(partial.path, WavFormat{static_cast<std::uint16_t>(channels),
                                        static_cast<std::uint32_t>(sample_rate), 16});

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) throw Error("out of memory for decoding");
  std::vector<std::int16_t> samples;
  std::int64_t packets = 0;
  std::int64_t written = 0;

  // Hands every frame the decoder has ready to the WAV file.
  auto drain = [&] {
    std::int64_t decoded = 0;
    while (true) {
      const int e = avcodec_receive_frame(decoder.get(), frame.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        log->warn("🚫 Error decoding packet: DecodeError(\"{}\")", av_error_text(e));
        break;
      }
      interleave(*frame, samples);
      wav.write_samples(samples);
      decoded += static_cast<std::int64_t>(samples.size());
      av_frame_unref(frame.get());
    }
    written += decoded;
    return decoded;
  };

  // Any read error ends the loop as the end of the stream does: a cut or damaged file gives
  // the audio decoded up to there.
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (cancelled != nullptr && cancelled->load()) throw Error("audio conversion cancelled");
    ++packets;
    log->debug("📦 Processing packet {}, size: {} bytes", packets, packet->size);
    if (packet->stream_index != track->index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int e = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (e < 0) {
      log->warn("🚫 Error decoding packet: DecodeError(\"{}\")", av_error_text(e));
      continue;
    }
    log->debug("🔊 Decoded {} samples", drain());
  }
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) drain();

  log->info("📊 Total packets processed: {}", packets);
  log->debug("📘 Total samples written: {}", written);
  wav.finish();
  std::error_code rename_error;
  fs::rename(partial.path, output, rename_error);
  if (rename_error) {
    throw os_error("cannot rename \"" + partial.path.string() + "\" to \"" + output + "\"",
                   rename_error);
  }
  partial.kept = true;
  log->info("✅ Conversion complete. Output saved to: {}", output);
  return output;
}

}  // namespace sorvanel::whisper
