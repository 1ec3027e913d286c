#include "whisper/audio_decoding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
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

namespace sorvanel::whisper {
namespace {

constexpr int read_buffer_size = 65536;
constexpr int default_channels = 2;
constexpr int default_sample_rate = 48000;
// A damaged file may fail in every packet; the log hears of the first ones.
constexpr std::int64_t max_logged_decode_errors = 100;

// The containers media arrives in: the MP4 family, Ogg, Matroska/WebM, MP3, WAV and FLAC.
// Playlist-style demuxers (concat, HLS, ...) would open further files or addresses named
// inside someone else's file, so they never get it.
constexpr const char* readable_formats = "mov,mp4,m4a,3gp,3g2,mj2,ogg,matroska,webm,mp3,wav,flac";

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int read_file(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = *static_cast<const int*>(opaque);
  while (true) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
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

// An opened media file: FFmpeg's stream over the file and the demuxer.
struct MediaInput {
  int fd = -1;
  std::unique_ptr<AVIOContext, IoContextFree> io;
  std::unique_ptr<AVFormatContext, FormatFree> format;
};

// Recognises the container by its content, among the formats we read (the ".mp4" name is
// only a hint); demuxers may open no other file or address.
void open_media(MediaInput& media) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(read_buffer_size));
  if (buffer == nullptr) throw Error("out of memory for the read buffer");
  media.io.reset(
      avio_alloc_context(buffer, read_buffer_size, 0, &media.fd, read_file, nullptr, seek_file));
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

void check_bounds(int channels, int sample_rate) {
  if (channels > max_channels) {
    throw Error("the audio has " + std::to_string(channels) + " channels; at most " +
                std::to_string(max_channels) + " are converted");
  }
  if (sample_rate > max_sample_rate) {
    throw Error("the audio has a sample rate of " + std::to_string(sample_rate) + " Hz; at most " +
                std::to_string(max_sample_rate) + " Hz are converted");
  }
}

// The first audio track and a decoder for it.
struct AudioDecoder {
  const AVStream* track = nullptr;
  int channels = default_channels;        // as the track declares them
  int sample_rate = default_sample_rate;  // as the track declares it
  std::unique_ptr<AVCodecContext, CodecFree> context;
};

AudioDecoder open_decoder(const AVFormatContext& format, const DecodingLog& log) {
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
  log.info("📈 Input audio: " + std::to_string(decoder.channels) + " channels, " +
           std::to_string(decoder.sample_rate) + " Hz");
  check_bounds(decoder.channels, decoder.sample_rate);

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
  // The converter starts no threads (its system-call filter would refuse them).
  decoder.context->thread_count = 1;
  if (const int e = avcodec_open2(decoder.context.get(), codec, nullptr); e < 0) {
    throw Error("Unsupported codec: " + av_error_text(e));
  }
  return decoder;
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

// Brings decoded frames to 16 kHz mono signed 16-bit. A stream may change its layout, format
// or rate midway: the resampler is then emptied and made anew.
class ToSpeech {
 public:
  ToSpeech() = default;
  ~ToSpeech() {
    swr_free(&swr_);
    av_channel_layout_uninit(&input_layout_);
  }
  ToSpeech(const ToSpeech&) = delete;
  ToSpeech& operator=(const ToSpeech&) = delete;

  // Replaces `out` with the samples of `frame` that are ready.
  void convert(const AVFrame& frame, std::vector<std::int16_t>& out) {
    out.clear();
    configure(frame, out);
    run(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples, out);
  }

  // Appends what the resampler still holds to `out`.
  void flush(std::vector<std::int16_t>& out) {
    if (swr_ != nullptr) run(nullptr, 0, out);
  }

 private:
  void run(const std::uint8_t** in, int count, std::vector<std::int16_t>& out) {
    const int room = swr_get_out_samples(swr_, count);
    if (room < 0) throw Error("cannot convert the audio: " + av_error_text(room));
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* to = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int n = swr_convert(swr_, &to, room, in, count);
    if (n < 0) throw Error("cannot convert the audio: " + av_error_text(n));
    out.resize(at + static_cast<std::size_t>(n));
  }

  void configure(const AVFrame& frame, std::vector<std::int16_t>& out) {
    if (swr_ != nullptr && frame.format == input_format_ && frame.sample_rate == input_rate_ &&
        av_channel_layout_compare(&frame.ch_layout, &input_layout_) == 0) {
      return;
    }
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || frame.sample_rate <= 0) {
      throw Error("the decoder gives " + std::to_string(channels) + " channels at " +
                  std::to_string(frame.sample_rate) + " Hz");
    }
    check_bounds(channels, frame.sample_rate);
    flush(out);
    swr_free(&swr_);
    av_channel_layout_uninit(&input_layout_);
    av_channel_layout_copy(&input_layout_, &frame.ch_layout);
    input_format_ = frame.format;
    input_rate_ = frame.sample_rate;
    AVChannelLayout in = mappable_layout(frame.ch_layout);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const int e = swr_alloc_set_opts2(
        &swr_, &mono, AV_SAMPLE_FMT_S16, static_cast<int>(speech_format.sample_rate), &in,
        static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (e < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      throw Error("cannot convert " + std::to_string(channels) + " channels at " +
                  std::to_string(frame.sample_rate) + " Hz to 16 kHz mono");
    }
  }

  SwrContext* swr_ = nullptr;
  AVChannelLayout input_layout_{};
  int input_format_ = -1;
  int input_rate_ = 0;
};

// Decodes the chosen track packet by packet into the WAV file, and stops with an error once
// the audio is longer than the limit, whatever the file declares: nothing past the limit is
// written.
class WavDecoding {
 public:
  WavDecoding(AudioDecoder& decoder, WavWriter& wav, std::int64_t max_minutes,
              const DecodingLog& log)
      : decoder_(decoder), wav_(wav), max_minutes_(max_minutes), log_(log) {
    if (!packet_ || !frame_) throw Error("out of memory for decoding");
    if (max_minutes > 0) {
      max_samples_ = static_cast<std::uint64_t>(max_minutes) * 60 * speech_format.sample_rate;
    }
  }

  // Any read error ends the loop as the end of the stream does: a cut or damaged file gives
  // the audio decoded up to there.
  void run(AVFormatContext& format) {
    while (av_read_frame(&format, packet_.get()) >= 0) {
      ++packets_;
      if (packet_->stream_index != decoder_.track->index) {
        av_packet_unref(packet_.get());
        continue;
      }
      const int e = avcodec_send_packet(decoder_.context.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (e < 0) {
        decode_error(e);
        continue;
      }
      drain();
    }
    if (avcodec_send_packet(decoder_.context.get(), nullptr) >= 0) drain();
    samples_.clear();
    to_speech_.flush(samples_);
    write(samples_);
    log_.info("📊 Total packets processed: " + std::to_string(packets_));
  }

 private:
  void decode_error(int e) {
    ++decode_errors_;
    if (decode_errors_ <= max_logged_decode_errors) {
      log_.warn("🚫 Error decoding packet: DecodeError(\"" + av_error_text(e) + "\")");
    } else if (decode_errors_ == max_logged_decode_errors + 1) {
      log_.warn("🚫 More packets fail to decode; they are no longer logged");
    }
  }

  // Hands every frame the decoder has ready to the WAV file.
  void drain() {
    while (true) {
      const int e = avcodec_receive_frame(decoder_.context.get(), frame_.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        decode_error(e);
        break;
      }
      if (!described_) {
        described_ = true;
        const int channels = frame_->ch_layout.nb_channels;
        if (channels != decoder_.channels || frame_->sample_rate != decoder_.sample_rate) {
          log_.info("📈 Decoded audio: " + std::to_string(channels) + " channels, " +
                    std::to_string(frame_->sample_rate) + " Hz");
        }
      }
      to_speech_.convert(*frame_, samples_);
      av_frame_unref(frame_.get());
      write(samples_);
    }
  }

  void write(std::span<const std::int16_t> samples) {
    if (max_samples_ > 0 && written_ + samples.size() > max_samples_) {
      throw Error("the audio is longer than " + std::to_string(max_minutes_) +
                  " minutes, the limit of SORVANEL_TRANSCRIBE_MAX_MINUTES");
    }
    wav_.write_samples(samples);
    written_ += samples.size();
  }

  AudioDecoder& decoder_;
  WavWriter& wav_;
  std::int64_t max_minutes_;
  const DecodingLog& log_;
  std::unique_ptr<AVPacket, PacketFree> packet_{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFree> frame_{av_frame_alloc()};
  ToSpeech to_speech_;
  std::vector<std::int16_t> samples_;
  bool described_ = false;
  std::int64_t packets_ = 0;
  std::int64_t decode_errors_ = 0;
  std::uint64_t written_ = 0;      // samples written
  std::uint64_t max_samples_ = 0;  // 0: no limit
};

}  // namespace

void decode_to_wav(int fd, WavWriter& wav, std::int64_t max_minutes, const DecodingLog& log) {
  // FFmpeg would print its own complaints about damaged input on standard error; what matters
  // reaches the log through the errors it returns.
  av_log_set_level(AV_LOG_QUIET);
  MediaInput media;
  media.fd = fd;
  open_media(media);
  AudioDecoder decoder = open_decoder(*media.format, log);
  WavDecoding decoding(decoder, wav, max_minutes, log);
  decoding.run(*media.format);
}

}  // namespace sorvanel::whisper
