#include "whisper/audio_conversion.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <regex>

#include "error.hpp"
#include "support/temp_dir.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/wav.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::media_fixtures;
using testing::TempDir;

// A copy of a fixture in a fresh folder, as the media cache holds it.
fs::path cached_copy(const TempDir& dir, const fs::path& fixture) {
  const fs::path copy = dir.path() / ("message-7" + fixture.extension().string());
  fs::copy_file(fixture, copy);
  return copy;
}

long logged_number(const std::string& log, const std::string& prefix) {
  std::smatch m;
  const std::regex re(prefix + "(\\d+)");
  if (!std::regex_search(log, m, re)) return -1;
  return std::stol(m[1]);
}

DecodedWav read_wav(const fs::path& path) {
  return decode_wav(testing::read_file(path));
}

TEST(ConvertAudio, StereoVideoBecomesAWavBesideItAndIsThenReused) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().video_mp4);
  LogCapture log("sorvanel::handlers::whisper");

  const std::string output = convert_audio(input.string());
  EXPECT_EQ(output, input.string() + ".wav");
  const DecodedWav wav = read_wav(output);
  EXPECT_EQ(wav.format.channels, 2);
  EXPECT_EQ(wav.format.sample_rate, 44100u);
  EXPECT_EQ(wav.format.bits_per_sample, 16);
  // About a second and a half of speech, both channels.
  EXPECT_GT(wav.samples.size(), 44100u * 2);
  EXPECT_FALSE(fs::exists(output + ".part"));
  const std::string lines = log.text();
  EXPECT_NE(lines.find("INFO  [sorvanel::handlers::whisper] 🎵 Starting audio conversion from: " +
                       input.string() + "\n"),
            std::string::npos);
  EXPECT_NE(lines.find("] 📈 Input audio: 2 channels, 44100 Hz\n"), std::string::npos);
  EXPECT_GT(logged_number(lines, "📊 Total packets processed: "), 10);
  EXPECT_NE(lines.find("] ✅ Conversion complete. Output saved to: " + output + "\n"),
            std::string::npos);

  // A later call takes the file as it is, even an empty one.
  testing::write_file(output, "");
  LogCapture again("sorvanel::handlers::whisper");
  EXPECT_EQ(convert_audio(input.string()), output);
  EXPECT_EQ(again.text().find("🎵"), std::string::npos);
  EXPECT_NE(again.text().find("] ✅ Conversion exists. Loading: " + output + "\n"),
            std::string::npos);
  EXPECT_EQ(fs::file_size(output), 0u);
}

// The first audio track whatever its codec, in every container media arrives in; the file
// keeps the track's channels and rate.
TEST(ConvertAudio, TakesTheFirstAudioTrackOfAnyCodec) {
  struct Case {
    fs::path fixture;
    unsigned channels;
    std::uint32_t rate;
  };
  const auto& f = media_fixtures();
  for (const Case& c :
       {Case{f.mono_m4a, 1, 16000}, Case{f.two_tracks_mp4, 2, 44100}, Case{f.opus_ogg, 1, 48000},
        Case{f.round_mp4, 1, 44100}, Case{f.speech_mp3, 1, 44100}, Case{f.speech_wav, 1, 22050}}) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    const DecodedWav wav = read_wav(convert_audio(cached_copy(dir, c.fixture).string()));
    EXPECT_EQ(wav.format.channels, c.channels);
    EXPECT_EQ(wav.format.sample_rate, c.rate);
    EXPECT_GT(wav.samples.size(), c.rate * c.channels);
  }
}

// Matroska with its track entry rewritten to claim 2 channels at 16000 Hz over Opus that
// decodes to 1 channel at 48000 Hz.
fs::path misdeclared_opus(const TempDir& dir) {
  std::string bytes = testing::read_file(media_fixtures().opus_mkv);
  // Channels (0x9F) = 1, then SamplingFrequency (0xB5) as an 8-byte float.
  const std::string channels_then_rate("\x9f\x81\x01\xb5\x88", 5);
  const auto at = bytes.find(channels_then_rate);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return media_fixtures().opus_mkv;
  bytes[at + 2] = 2;
  const std::string rate_16000("\x40\xcf\x40\0\0\0\0\0", 8);
  bytes.replace(at + 5, 8, rate_16000);
  const fs::path path = dir.path() / "misdeclared.mkv";
  testing::write_file(path, bytes);
  return path;
}

// The header follows the decoded samples, not what the stream declares: a file with the
// declared layout would play at a third of the speed with its samples split across channels.
TEST(ConvertAudio, TheHeaderDescribesTheDecodedSamples) {
  TempDir dir;
  const double speech_seconds = [] {
    const DecodedWav source = read_wav(media_fixtures().speech_wav);
    return static_cast<double>(source.samples.size()) / source.format.sample_rate;
  }();
  struct Case {
    fs::path input;
    std::string declared;
    unsigned channels;
    std::uint32_t rate;
  };
  for (const Case& c : {
           Case{misdeclared_opus(dir), "2 channels, 16000 Hz", 1, 48000},
           Case{cached_copy(dir, media_fixtures().mono_m4a), "1 channels, 16000 Hz", 1, 16000},
       }) {
    SCOPED_TRACE(c.input);
    LogCapture log("sorvanel::handlers::whisper");
    const DecodedWav wav = read_wav(convert_audio(c.input.string()));
    EXPECT_NE(log.text().find("📈 Input audio: " + c.declared + "\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(wav.format.channels, c.channels);
    EXPECT_EQ(wav.format.sample_rate, c.rate);
    const double seconds =
        static_cast<double>(wav.samples.size()) / wav.format.channels / wav.format.sample_rate;
    EXPECT_NEAR(seconds, speech_seconds, 0.1);
  }
}

TEST(ConvertAudio, OfTwoAacTracksOnlyTheFirstIsDecodedButAllPacketsAreCounted) {
  TempDir one_dir;
  TempDir two_dir;
  LogCapture one_log("sorvanel::handlers::whisper");
  const DecodedWav one = read_wav(convert_audio(cached_copy(one_dir, media_fixtures().speech_m4a)));
  const long one_packets = logged_number(one_log.text(), "📊 Total packets processed: ");
  LogCapture two_log("sorvanel::handlers::whisper");
  const DecodedWav two =
      read_wav(convert_audio(cached_copy(two_dir, media_fixtures().two_tracks_mp4)));
  const long two_packets = logged_number(two_log.text(), "📊 Total packets processed: ");

  EXPECT_EQ(two.samples.size(), one.samples.size());
  // The 8 kHz tone adds about 24 packets for its 3 seconds.
  EXPECT_GT(two_packets, one_packets + 15);
}

TEST(ConvertAudio, FailuresLeaveNoWavFile) {
  TempDir dir;
  const fs::path not_media = dir.path() / "message-1.mp4";
  testing::write_file(not_media, std::string(4096, 'x'));
  const fs::path silent = cached_copy(dir, media_fixtures().silent_mp4);
  const fs::path missing = dir.path() / "message-2.mp4";
  const fs::path folder = dir.path() / "message-3.mp4";
  fs::create_directory(folder);
  // Files that would make a permissive demuxer open other files or addresses: the speech
  // beside them, a stream on the network.
  const std::string speech = media_fixtures().speech_wav.string();
  const fs::path concat = dir.path() / "message-4.mp4";
  testing::write_file(concat, "ffconcat version 1.0\nfile '" + speech + "'\n");
  const fs::path playlist = dir.path() / "message-5.mp4";
  testing::write_file(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + speech +
                                    "\n#EXT-X-ENDLIST\n");
  const fs::path sdp = dir.path() / "message-6.mp4";
  testing::write_file(sdp,
                      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 "
                      "0\r\nm=audio 5004 RTP/AVP 0\r\n");

  struct Case {
    fs::path input;
    std::string message;
  };
  for (const Case& c : {
           Case{missing,
                "cannot open \"" + missing.string() + "\": No such file or directory (os error 2)"},
           Case{folder, "cannot read \"" + folder.string() + "\": Is a directory (os error 21)"},
           Case{not_media,
                "cannot read the media container: Invalid data found when processing "
                "input"},
           Case{silent, "No audio track found"},
           Case{concat, "cannot read the media container: concat files are not accepted as media"},
           Case{playlist, "cannot read the media container: hls files are not accepted as media"},
           Case{sdp, "cannot read the media container: sdp files are not accepted as media"},
       }) {
    SCOPED_TRACE(c.input);
    try {
      convert_audio(c.input.string());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(c.input.string() + ".wav"));
    EXPECT_FALSE(fs::exists(c.input.string() + ".wav.part"));
  }
}

TEST(ConvertAudio, CutOrDamagedMediaGivesTheAudioThatDecodes) {
  const std::string whole = testing::read_file(media_fixtures().speech_m4a);
  TempDir dir;
  const DecodedWav full = read_wav(convert_audio(cached_copy(dir, media_fixtures().speech_m4a)));

  // The container's index comes first, so a cut file still names all its packets.
  const fs::path cut = dir.path() / "cut.m4a";
  testing::write_file(cut, whole.substr(0, whole.size() * 6 / 10));
  const DecodedWav part = read_wav(convert_audio(cut.string()));
  EXPECT_GT(part.samples.size(), full.samples.size() / 3);
  EXPECT_LT(part.samples.size(), full.samples.size());

  // Garbage in the middle of the audio data: those packets fail, the rest is written.
  std::string damaged = whole;
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 600; ++i) damaged[i] = '\x55';
  const fs::path broken = dir.path() / "broken.m4a";
  testing::write_file(broken, damaged);
  LogCapture log("sorvanel::handlers::whisper");
  const DecodedWav rest = read_wav(convert_audio(broken.string()));
  EXPECT_NE(log.text().find("WARN  [sorvanel::handlers::whisper] 🚫 Error decoding packet: "),
            std::string::npos);
  EXPECT_NE(log.text().find("✅ Conversion complete."), std::string::npos);
  EXPECT_GT(rest.samples.size(), full.samples.size() / 2);
}

// A conversion that cannot write to the end (here: a file size limit) or is cancelled leaves
// neither a WAV file that later calls would take as finished nor its temporary file.
TEST(ConvertAudio, AnInterruptedConversionLeavesNothingBehind) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().speech_m4a);
  const std::string output = input.string() + ".wav";

  {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
      convert_audio(input.string());
    } catch (const Error& e) {
      message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(output + ".part"));

  const std::atomic<bool> cancelled{true};
  EXPECT_THROW(convert_audio(input.string(), {.cancelled = &cancelled}), Error);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(output + ".part"));

  // And then it completes.
  EXPECT_EQ(convert_audio(input.string()), output);
  EXPECT_GT(fs::file_size(output), 44u);
}

// The length a file declares is not believed: the conversion counts what it decodes and stops
// at the limit.
TEST(ConvertAudio, StopsAtTheLengthLimitWhateverTheFileDeclares) {
  TempDir dir;
  const fs::path made = dir.path() / "made.m4a";
  testing::run_tool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                     "sine=frequency=300:sample_rate=16000:duration=75", "-c:a", "aac",
                     made.string()});
  // The movie header says one second (time scale and duration follow the version, flags and
  // two time stamps).
  std::string bytes = testing::read_file(made);
  const std::size_t mvhd = bytes.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  const auto timescale =
      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[mvhd + 16]) << 24 |
                                 static_cast<unsigned char>(bytes[mvhd + 17]) << 16 |
                                 static_cast<unsigned char>(bytes[mvhd + 18]) << 8 |
                                 static_cast<unsigned char>(bytes[mvhd + 19]));
  for (int i = 0; i < 4; ++i) bytes[mvhd + 20 + i] = static_cast<char>(timescale >> (24 - 8 * i));
  const fs::path liar = dir.path() / "message-7.m4a";
  testing::write_file(liar, bytes);

  try {
    convert_audio(liar.string(), {.max_minutes = 1});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the audio is longer than 1 minutes, the limit of SORVANEL_TRANSCRIBE_MAX_MINUTES");
  }
  EXPECT_FALSE(fs::exists(liar.string() + ".wav"));
  EXPECT_FALSE(fs::exists(liar.string() + ".wav.part"));

  // Under a longer limit the whole audio is there.
  const DecodedWav wav = read_wav(convert_audio(liar.string(), {.max_minutes = 2}));
  EXPECT_NEAR(
      static_cast<double>(wav.samples.size()) / wav.format.channels / wav.format.sample_rate, 75.0,
      0.5);
}

}  // namespace
}  // namespace sorvanel::whisper
