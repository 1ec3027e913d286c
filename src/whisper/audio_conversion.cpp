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
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "error.hpp"
#include "logging.hpp"
#include "whisper/wav.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;

constexpr int read_buffer_size = 65536;
constexpr int default_channels = 2;
constexpr int default_sample_rate = 48000;

// The containers media arrives in: the MP4 family, Ogg, Matroska/WebM, MP3, WAV and FLAC.
// Playlist-style demuxers (concat, HLS, ...) would open further files or addresses named
// inside someone else's file, so they never get it.
constexpr const char* readable_formats = "mov,mp4,m4a,3gp,3g2,mj2,ogg,matroska,webm,mp3,wav,flac";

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

// A layout the resampler can map: channels in an unspecified order are taken as the default
// layout of their count.
AVChannelLayout mappable_layout(const AVChannelLayout& layout) {
  AVChannelLayout out{};
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0) {
    av_channel_layout_default(&out, layout.nb_channels);
  } else {
    av_channel_layout_copy(&out, &layout);
  }
  return out;
}

// Brings frames whose channel layout or rate differ from the WAV header's (a stream may change
// them midway) to the header's, as interleaved signed 16-bit samples.
class ToHeaderLayout {
 public:
  ToHeaderLayout(const AVChannelLayout& layout, int rate) : rate_(rate) {
    layout_ = mappable_layout(layout);
  }
  ~ToHeaderLayout() {
    swr_free(&swr_);
    av_channel_layout_uninit(&layout_);
    av_channel_layout_uninit(&input_layout_);
  }
  ToHeaderLayout(const ToHeaderLayout&) = delete;
  ToHeaderLayout& operator=(const ToHeaderLayout&) = delete;

  int channels() const { return layout_.nb_channels; }

  bool matches(const AVFrame& frame) const {
    return frame.ch_layout.nb_channels == layout_.nb_channels && frame.sample_rate == rate_;
  }

  void convert(const AVFrame& frame, std::vector<std::int16_t>& out) {
    configure(frame);
    const int room = swr_get_out_samples(swr_, frame.nb_samples);
    if (room < 0) throw Error("cannot convert the audio: " + av_error_text(room));
    out.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(layout_.nb_channels));
    auto* to = reinterpret_cast<std::uint8_t*>(out.data());
    const int n = swr_convert(
        swr_, &to, room, const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (n < 0) throw Error("cannot convert the audio: " + av_error_text(n));
    out.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(layout_.nb_channels));
  }

 private:
  void configure(const AVFrame& frame) {
    if (swr_ != nullptr && frame.format == input_format_ && frame.sample_rate == input_rate_ &&
        av_channel_layout_compare(&frame.ch_layout, &input_layout_) == 0) {
      return;
    }
    swr_free(&swr_);
    av_channel_layout_uninit(&input_layout_);
    av_channel_layout_copy(&input_layout_, &frame.ch_layout);
    input_format_ = frame.format;
    input_rate_ = frame.sample_rate;
    AVChannelLayout in = mappable_layout(frame.ch_layout);
    const int e = swr_alloc_set_opts2(&swr_, &layout_, AV_SAMPLE_FMT_S16, rate_, &in,
                                      static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                      0, nullptr);
    av_channel_layout_uninit(&in);
    if (e < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      throw Error("cannot convert " + std::to_string(frame.ch_layout.nb_channels) +
                  " channels at " + std::to_string(frame.sample_rate) + " Hz to the file's " +
                  std::to_string(layout_.nb_channels) + " channels at " + std::to_string(rate_) +
                  " Hz");
    }
  }

  AVChannelLayout layout_{};
  int rate_;
  SwrContext* swr_ = nullptr;
  AVChannelLayout input_layout_{};
  int input_format_ = -1;
  int input_rate_ = 0;
};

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

// An opened media file: the file, FFmpeg's stream over it and the demuxer.
struct MediaInput {
  FileSource source;
  std::unique_ptr<AVIOContext, IoContextFree> io;
  std::unique_ptr<AVFormatContext, FormatFree> format;
};

// Opens the file and recognises its container by its content, among the formats we read
// (the ".mp4" name is only a hint); demuxers may open nothing but local files besides.
void open_media(const std::string& input, MediaInput& media) {
  media.source.fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (media.source.fd < 0) throw os_error("cannot open \"" + input + "\"", errno);
  struct stat st {};
  if (::fstat(media.source.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw os_error("cannot read \"" + input + "\"", EISDIR);
  }

  auto* buffer = static_cast<unsigned char*>(av_malloc(read_buffer_size));
  if (buffer == nullptr) throw Error("out of memory for the read buffer");
  media.io.reset(avio_alloc_context(buffer, read_buffer_size, 0, &media.source, read_file, nullptr,
                                    seek_file));
  if (!media.io) {
    av_free(buffer);
    throw Error("out of memory for the media stream");
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) throw Error("out of memory for the demuxer");
  raw_format->pb = media.io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* probed = nullptr;
  if (const int e = av_probe_input_buffer2(media.io.get(), &probed, "media.mp4", nullptr, 0, 0);
      e < 0) {
    avformat_free_context(raw_format);
    throw Error("cannot read the media container: " + av_error_text(e));
  }
  if (av_match_list(probed->name, readable_formats, ',') <= 0) {
    avformat_free_context(raw_format);
    throw Error(std::string("cannot read the media container: ") + probed->name +
                " files are not accepted as media");
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", readable_formats, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // On failure the demuxer frees the context itself.
  const int opened = avformat_open_input(&raw_format, "media.mp4", probed, &options);
  av_dict_free(&options);
  if (opened < 0) throw Error("cannot read the media container: " + av_error_text(opened));
  media.format.reset(raw_format);
}

// The first audio track and a decoder for it.
struct AudioDecoder {
  const AVStream* track = nullptr;
  int channels = default_channels;        // as the track declares them
  int sample_rate = default_sample_rate;  // as the track declares it
  std::unique_ptr<AVCodecContext, CodecFree> context;
};

AudioDecoder open_decoder(const AVFormatContext& format, spdlog::logger& log) {
  AudioDecoder decoder;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      decoder.track = format.streams[i];
      break;
    }
  }
  if (decoder.track == nullptr) throw Error("No audio track found");

  const AVCodecParameters& params = *decoder.track->codecpar;
  if (params.ch_layout.nb_channels > 0) decoder.channels = params.ch_layout.nb_channels;
  if (params.sample_rate > 0) decoder.sample_rate = params.sample_rate;
  log.info("📈 Input audio: {} channels, {} Hz", decoder.channels, decoder.sample_rate);

  const AVCodec* codec = avcodec_find_decoder(params.codec_id);
  if (codec == nullptr) {
    throw Error(std::string("Unsupported codec: no decoder for ") +
                avcodec_get_name(params.codec_id));
  }
  decoder.context.reset(avcodec_alloc_context3(codec));
  if (!decoder.context) throw Error("Unsupported codec: out of memory");
  if (const int e = avcodec_parameters_to_context(decoder.context.get(), &params); e < 0) {
    throw Error("Unsupported codec: " + av_error_text(e));
  }
  if (const int e = avcodec_open2(decoder.context.get(), codec, nullptr); e < 0) {
    throw Error("Unsupported codec: " + av_error_text(e));
  }
  return decoder;
}

// Decodes the track into the WAV file at `path`. The file's layout and rate are those of the
// first decoded frame: what a stream declares can differ from what its decoder gives (AAC
// with SBR or parametric stereo, channel configuration 0, containers that misstate their
// audio). Samples are always written as 16-bit integers; frames that differ from the first are
// brought to its layout. Stops with an error once the audio is longer than the limit, whatever
// the file declares.
class WavDecoding {
 public:
  WavDecoding(AudioDecoder& decoder, fs::path path, const ConversionOptions& options,
              spdlog::logger& log)
      : decoder_(decoder), path_(std::move(path)), options_(options), log_(log) {
    if (!packet_ || !frame_) throw Error("out of memory for decoding");
  }

  // Any read error ends the loop as the end of the stream does: a cut or damaged file gives
  // the audio decoded up to there.
  void run(AVFormatContext& format) {
    while (av_read_frame(&format, packet_.get()) >= 0) {
      if (options_.cancelled != nullptr && options_.cancelled->load()) {
        throw Error("audio conversion cancelled");
      }
      ++packets_;
      log_.debug("📦 Processing packet {}, size: {} bytes", packets_, packet_->size);
      if (packet_->stream_index != decoder_.track->index) {
        av_packet_unref(packet_.get());
        continue;
      }
      const int e = avcodec_send_packet(decoder_.context.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (e < 0) {
        log_.warn("🚫 Error decoding packet: DecodeError(\"{}\")", av_error_text(e));
        continue;
      }
      log_.debug("🔊 Decoded {} samples", drain());
    }
    if (avcodec_send_packet(decoder_.context.get(), nullptr) >= 0) drain();
  }

  // Completes the file; nothing decoded gives an empty file in the layout the stream declares.
  void finish() {
    log_.info("📊 Total packets processed: {}", packets_);
    log_.debug("📘 Total samples written: {}", written_);
    if (!wav_) open_wav(decoder_.channels, decoder_.sample_rate);
    wav_->finish();
  }

 private:
  void open_wav(int channels, int rate) {
    wav_.emplace(path_, WavFormat{static_cast<std::uint16_t>(channels),
                                  static_cast<std::uint32_t>(rate), 16});
    if (options_.max_minutes > 0) {
      max_frames_ =
          static_cast<std::uint64_t>(options_.max_minutes) * 60 * static_cast<std::uint64_t>(rate);
    }
  }

  // Hands every frame the decoder has ready to the WAV file; returns the samples written.
  std::int64_t drain() {
    std::int64_t decoded = 0;
    while (true) {
      const int e = avcodec_receive_frame(decoder_.context.get(), frame_.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        log_.warn("🚫 Error decoding packet: DecodeError(\"{}\")", av_error_text(e));
        break;
      }
      if (!wav_) {
        const int frame_channels = frame_->ch_layout.nb_channels;
        if (frame_channels <= 0 || frame_channels > 64 || frame_->sample_rate <= 0) {
          throw Error("the decoder gives " + std::to_string(frame_channels) + " channels at " +
                      std::to_string(frame_->sample_rate) + " Hz");
        }
        if (frame_channels != decoder_.channels || frame_->sample_rate != decoder_.sample_rate) {
          log_.info("📈 Decoded audio: {} channels, {} Hz", frame_channels, frame_->sample_rate);
        }
        open_wav(frame_channels, frame_->sample_rate);
        to_header_.emplace(frame_->ch_layout, frame_->sample_rate);
      }
      if (to_header_->matches(*frame_)) {
        interleave(*frame_, samples_);
      } else {
        to_header_->convert(*frame_, samples_);
      }
      wav_->write_samples(samples_);
      frames_ += samples_.size() / wav_channels();
      if (max_frames_ > 0 && frames_ > max_frames_) {
        throw Error("the audio is longer than " + std::to_string(options_.max_minutes) +
                    " minutes, the limit of SORVANEL_TRANSCRIBE_MAX_MINUTES");
      }
      decoded += static_cast<std::int64_t>(samples_.size());
      av_frame_unref(frame_.get());
    }
    written_ += decoded;
    return decoded;
  }

  std::size_t wav_channels() const { return static_cast<std::size_t>(to_header_->channels()); }

  AudioDecoder& decoder_;
  fs::path path_;
  const ConversionOptions& options_;
  spdlog::logger& log_;
  std::unique_ptr<AVPacket, PacketFree> packet_{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFree> frame_{av_frame_alloc()};
  std::optional<WavWriter> wav_;
  std::optional<ToHeaderLayout> to_header_;
  std::vector<std::int16_t> samples_;
  std::int64_t packets_ = 0;
  std::int64_t written_ = 0;
  std::uint64_t frames_ = 0;      // frames written
  std::uint64_t max_frames_ = 0;  // 0: no limit
};

}  // namespace

std::string convert_audio(const std::string& input, const ConversionOptions& options) {
  const auto log = logging::get(logging::target::whisper);
  const std::string output = input + ".wav";

  std::error_code status_error;
  if (fs::exists(fs::symlink_status(output, status_error))) {
    log->info("✅ Conversion exists. Loading: {}", output);
    return output;
  }
  log->info("🎵 Starting audio conversion from: {}", input);
  quiet_library_log();

  MediaInput media;
  open_media(input, media);
  AudioDecoder decoder = open_decoder(*media.format, *log);
  TemporaryFile partial{output + ".part"};
  WavDecoding decoding(decoder, partial.path, options, *log);
  decoding.run(*media.format);
  decoding.finish();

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
