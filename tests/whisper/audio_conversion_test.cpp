#include "whisper/audio_conversion.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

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

// A WAV file's format and all its samples.
struct DecodedWav {
  WavFormat format;
  std::vector<std::int16_t> samples;
};

DecodedWav read_wav(const fs::path& path) {
  WavFileReader reader(path);
  DecodedWav wav{reader.format(),
                 std::vector<std::int16_t>(reader.frames() * reader.format().channels)};
  std::size_t at = 0;
  while (const std::size_t n = reader.read(wav.samples.data() + at, wav.samples.size() - at)) {
    at += n;
  }
  wav.samples.resize(at);
  return wav;
}

double seconds_of(const DecodedWav& wav) {
  return static_cast<double>(wav.samples.size()) / wav.format.channels / wav.format.sample_rate;
}

// How long the spoken sentence of the fixtures lasts.
double speech_seconds() {
  static const double seconds = seconds_of(read_wav(media_fixtures().speech_wav));
  return seconds;
}

// What every conversion writes, whatever the media's channels and rate.
void expect_speech_format(const DecodedWav& wav) {
  EXPECT_EQ(wav.format, speech_format);
}

// A shell script as a stand-in for the converter.
fs::path stand_in(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.path() / name;
  testing::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Media made by ffmpeg from its arguments, the movie header then made to say one second
// (time scale and duration follow the version, flags and two time stamps).
fs::path declaring_one_second(const TempDir& dir, const std::string& name,
                              const std::vector<std::string>& ffmpeg_args) {
  const fs::path made = dir.path() / ("made-" + name);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  argv.push_back(made.string());
  testing::run_tool(argv);
  std::string bytes = testing::read_file(made);
  const std::size_t mvhd = bytes.find("mvhd");
  EXPECT_NE(mvhd, std::string::npos);
  if (mvhd == std::string::npos) return made;
  const auto timescale =
      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[mvhd + 16]) << 24 |
                                 static_cast<unsigned char>(bytes[mvhd + 17]) << 16 |
                                 static_cast<unsigned char>(bytes[mvhd + 18]) << 8 |
                                 static_cast<unsigned char>(bytes[mvhd + 19]));
  for (int i = 0; i < 4; ++i) bytes[mvhd + 20 + i] = static_cast<char>(timescale >> (24 - 8 * i));
  const fs::path liar = dir.path() / name;
  testing::write_file(liar, bytes);
  return liar;
}

TEST(ConvertAudio, StereoVideoBecomesAWavBesideItAndIsThenReused) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().video_mp4);
  LogCapture log("sorvanel::handlers::whisper");

  const std::string output = convert_audio(input.string());
  EXPECT_EQ(output, input.string() + ".wav");
  const DecodedWav wav = read_wav(output);
  expect_speech_format(wav);
  EXPECT_NEAR(seconds_of(wav), speech_seconds(), 0.1);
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

// The first audio track whatever its codec, in every container media arrives in, at 16 kHz
// mono whatever the track's channels and rate, and as long as it is.
TEST(ConvertAudio, TakesTheFirstAudioTrackOfAnyCodec) {
  const auto& f = media_fixtures();
  for (const fs::path& fixture :
       {f.mono_m4a, f.two_tracks_mp4, f.opus_ogg, f.round_mp4, f.speech_mp3, f.speech_wav}) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    const DecodedWav wav = read_wav(convert_audio(cached_copy(dir, fixture).string()));
    expect_speech_format(wav);
    EXPECT_NEAR(seconds_of(wav), speech_seconds(), 0.1);
  }
}

// All channels are mixed into the one: speech on the right channel alone is still there, at
// half its level, and the left channel's silence does not hide it.
TEST(ConvertAudio, MixesTheChannelsDown) {
  TempDir dir;
  const fs::path right_only = dir.path() / "message-7.wav";
  testing::run_tool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                     "aevalsrc=0|0.5*sin(2*PI*440*t):s=48000:d=2", "-c:a", "pcm_s16le",
                     right_only.string()});
  const DecodedWav wav = read_wav(convert_audio(right_only.string()));
  expect_speech_format(wav);
  EXPECT_NEAR(seconds_of(wav), 2.0, 0.01);
  std::int16_t peak = 0;
  for (std::size_t i = wav.samples.size() / 4; i < wav.samples.size() * 3 / 4; ++i) {
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(wav.samples[i])));
  }
  EXPECT_NEAR(peak, 0.25 * 32768, 0.03 * 32768);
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

// The decoded samples are converted, not what the stream declares: taken for the declared
// layout, they would last three times as long.
TEST(ConvertAudio, TheDecodedAudioIsConvertedNotTheDeclared) {
  TempDir dir;
  struct Case {
    fs::path input;
    std::string declared;
  };
  for (const Case& c : {
           Case{misdeclared_opus(dir), "2 channels, 16000 Hz"},
           Case{cached_copy(dir, media_fixtures().mono_m4a), "1 channels, 16000 Hz"},
       }) {
    SCOPED_TRACE(c.input);
    LogCapture log("sorvanel::handlers::whisper");
    const DecodedWav wav = read_wav(convert_audio(c.input.string()));
    EXPECT_NE(log.text().find("📈 Input audio: " + c.declared + "\n"), std::string::npos)
        << log.text();
    expect_speech_format(wav);
    EXPECT_NEAR(seconds_of(wav), speech_seconds(), 0.1);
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
  // More channels, or a higher rate, than any media people send.
  auto silence = [&](const std::string& name, const std::string& source) {
    const fs::path path = dir.path() / name;
    testing::run_tool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                       source, "-f", "wav", path.string()});
    return path;
  };
  const fs::path nine = silence("message-8.mp4", "aevalsrc=0|0|0|0|0|0|0|0|0:s=8000:d=0.5");
  const fs::path fast = silence("message-9.mp4", "aevalsrc=0:s=400000:d=0.1");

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
           Case{nine, "the audio has 9 channels; at most 8 are converted"},
           Case{fast, "the audio has a sample rate of 400000 Hz; at most 384000 Hz are converted"},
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
  const fs::path liar = declaring_one_second(
      dir, "message-7.m4a",
      {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=75", "-c:a", "aac"});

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
  EXPECT_NEAR(seconds_of(wav), 75.0, 0.5);
}

// A file of a few kilobytes that holds eight channels of silence at 384 kHz and declares one
// second: the WAV file is 16 kHz mono, 32,000 bytes a second, and never larger than the limit
// allows, also while it is written.
TEST(ConvertAudio, AWavBombBecomesSpeechSizedAudio) {
  TempDir dir;
  const fs::path bomb =
      declaring_one_second(dir, "message-7.mp4",
                           {"-f", "lavfi", "-i", "anullsrc=channel_layout=7.1:sample_rate=384000",
                            "-t", "90", "-c:a", "flac", "-strict", "-2"});
  EXPECT_LT(fs::file_size(bomb), 200'000u);

  const DecodedWav wav = read_wav(convert_audio(bomb.string(), {.max_minutes = 2}));
  expect_speech_format(wav);
  EXPECT_NEAR(seconds_of(wav), 90.0, 0.1);
  EXPECT_LE(fs::file_size(bomb.string() + ".wav"), wav_size_limit(2));
  EXPECT_EQ(fs::file_size(bomb.string() + ".wav"), wav_header_bytes + wav.samples.size() * 2);
  fs::remove(bomb.string() + ".wav");

  // Under a limit of one minute it stops there; the file being written is watched meanwhile.
  std::atomic<bool> done{false};
  std::uintmax_t largest = 0;
  std::thread watch([&] {
    const fs::path part = bomb.string() + ".wav.part";
    while (!done) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(part, ec);
      if (!ec) largest = std::max(largest, size);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string message;
  try {
    convert_audio(bomb.string(), {.max_minutes = 1});
  } catch (const Error& e) {
    message = e.what();
  }
  done = true;
  watch.join();
  EXPECT_EQ(message,
            "the audio is longer than 1 minutes, the limit of SORVANEL_TRANSCRIBE_MAX_MINUTES");
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, wav_size_limit(1));
  EXPECT_FALSE(fs::exists(bomb.string() + ".wav"));
}

// A cached WAV file of an earlier version keeps the media's channels and rate; it is converted
// again into today's format. A file that is no WAV at all is still taken as it is.
TEST(ConvertAudio, ACachedWavOfAnEarlierFormatIsConvertedAgain) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().speech_m4a);
  const std::string output = input.string() + ".wav";
  {
    WavWriter earlier(output, {2, 44100, 16});
    earlier.write_samples(std::vector<std::int16_t>(44100 * 2, 7));
    earlier.finish();
  }
  LogCapture log("sorvanel::handlers::whisper");
  EXPECT_EQ(convert_audio(input.string()), output);
  EXPECT_NE(log.text().find("] 🎵 The cached conversion " + output +
                            " holds 2 channels at 44100 Hz: converting again\n"),
            std::string::npos)
      << log.text();
  const DecodedWav wav = read_wav(output);
  expect_speech_format(wav);
  EXPECT_NEAR(seconds_of(wav), speech_seconds(), 0.1);
}

// The converter is a child process: the program finds it beside itself, a crash or a
// cancellation of it is the conversion's error, and it gets none of the program's environment.
TEST(ConverterChild, IsFoundBesideTheProgram) {
  EXPECT_EQ(installed_converter(), fs::path(SORVANEL_CONVERTER).lexically_normal());
}

TEST(ConverterChild, ACrashIsTheConversionsError) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().speech_m4a);
  struct Case {
    std::string script;
    std::string message;
  };
  for (const Case& c : {
           Case{"kill -SEGV $$\n", "the converter stopped (signal 11)"},
           Case{"kill -KILL $$\n", "the converter stopped (signal 9)"},
           Case{"exit 3\n", "the converter ended with exit status: 3"},
           Case{"printf 'Ia line\\0Elast words\\0'; exit 1\n", "last words"},
           Case{": > \"$2\"; printf 'Iall well\\0'\n", ""},
       }) {
    SCOPED_TRACE(c.script);
    const fs::path converter = stand_in(dir, "converter", c.script);
    std::string message;
    try {
      convert_audio(input.string(), {.converter = converter});
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(fs::exists(input.string() + ".wav.part"));
    EXPECT_EQ(fs::exists(input.string() + ".wav"), c.message.empty());
  }
  const fs::path missing = dir.path() / "no-converter";
  try {
    convert_audio(cached_copy(dir, media_fixtures().opus_ogg).string(), {.converter = missing});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start the audio converter \"" + missing.string() +
                                         "\": No such file or directory (os error 2)");
  }
}

TEST(ConverterChild, GetsNoEnvironment) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().speech_m4a);
  const fs::path environ_copy = dir.path() / "environ";
  ::setenv("TELEGRAM_API_HASH", "0123456789abcdef0123456789abcdef", 1);
  ::setenv("TELEGRAM_API_ID", "12345", 1);
  const fs::path converter =
      stand_in(dir, "converter",
               "/bin/cat /proc/$$/environ > '" + environ_copy.string() + "'\nexec '" +
                   std::string(SORVANEL_CONVERTER) + "' \"$@\"\n");
  const std::string output = convert_audio(input.string(), {.converter = converter});
  ::unsetenv("TELEGRAM_API_HASH");
  ::unsetenv("TELEGRAM_API_ID");
  EXPECT_EQ(testing::read_file(environ_copy), "");
  expect_speech_format(read_wav(output));
}

TEST(ConverterChild, CancellationKillsIt) {
  TempDir dir;
  const fs::path input = cached_copy(dir, media_fixtures().speech_m4a);
  const fs::path pid_file = dir.path() / "pid";
  const fs::path converter =
      stand_in(dir, "converter",
               "echo $$ > '" + pid_file.string() + ".new'\n/bin/mv '" + pid_file.string() +
                   ".new' '" + pid_file.string() + "'\nexec /bin/sleep 60\n");
  std::atomic<bool> cancelled{false};
  std::string message;
  std::thread conversion([&] {
    try {
      convert_audio(input.string(), {.cancelled = &cancelled, .converter = converter});
    } catch (const Error& e) {
      message = e.what();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto started = std::chrono::steady_clock::now();
  cancelled = true;
  conversion.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(message, "audio conversion cancelled");
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(input.string() + ".wav.part"));
}

}  // namespace
}  // namespace sorvanel::whisper
