#include "whisper/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "e2e/child_process.hpp"
#include "logging.hpp"
#include "support/temp_dir.hpp"
#include "whisper/model_store.hpp"

namespace sorvanel::testing {
namespace {

// Marks a folder whose files were all made.
constexpr const char* kCompleteMarker = "complete";

// Where the files are in `dir`.
MediaFixtures fixture_paths(const std::filesystem::path& dir) {
  MediaFixtures f;
  f.dir = dir;
  f.video_mp4 = dir / "video.mp4";
  f.speech_m4a = dir / "speech.m4a";
  f.mono_m4a = dir / "mono.m4a";
  f.two_tracks_mp4 = dir / "two_tracks.mp4";
  f.speech_wav = dir / "speech.wav";
  f.opus_ogg = dir / "voice.ogg";
  f.round_mp4 = dir / "round.mp4";
  f.speech_mp3 = dir / "speech.mp3";
  f.opus_mkv = dir / "voice.mkv";
  f.silent_mp4 = dir / "silent.mp4";
  f.silence_ogg = dir / "silence.ogg";
  f.noise_ogg = dir / "noise.ogg";
  f.model = dir / "model.bin";
  f.multilingual_model = dir / "model-multilingual.bin";
  f.looping_model = dir / "model-looping.bin";
  f.vad_model = dir / "vad-model.bin";
  return f;
}

void make_fixtures(const MediaFixtures& f) {
  const std::string speech = f.speech_wav.string();
  run_tool({"/usr/bin/espeak-ng", "-w", speech, "Hello from the test."});

  const std::vector<std::string> quiet = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner",
                                          "-loglevel",       "error",    "-y"};
  auto ffmpeg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = quiet;
    argv.insert(argv.end(), args.begin(), args.end());
    run_tool(argv);
  };
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=5:d=3", "-i", speech, "-shortest", "-c:v",
          "mpeg4", "-c:a", "aac", "-ac", "2", "-ar", "44100", "-movflags", "+faststart",
          f.video_mp4.string()});
  ffmpeg({"-i", speech, "-c:a", "aac", "-ac", "2", "-ar", "44100", "-movflags", "+faststart",
          f.speech_m4a.string()});
  ffmpeg({"-i", speech, "-c:a", "aac", "-ac", "1", "-ar", "16000", f.mono_m4a.string()});
  ffmpeg({"-i",      speech,    "-f",
          "lavfi",   "-i",      "sine=frequency=440:sample_rate=8000:duration=3",
          "-map",    "0:a",     "-map",
          "1:a",     "-c:a",    "aac",
          "-ac:a:0", "2",       "-ar:a:0",
          "44100",   "-ac:a:1", "1",
          "-ar:a:1", "8000",    f.two_tracks_mp4.string()});
  ffmpeg({"-i", speech, "-c:a", "libopus", "-ac", "1", "-ar", "48000", f.opus_ogg.string()});
  ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=32x32:r=5:d=3", "-i", speech, "-shortest", "-c:v",
          "mpeg4", "-c:a", "aac", "-ac", "1", "-ar", "44100", "-movflags", "+faststart",
          f.round_mp4.string()});
  ffmpeg({"-i", speech, "-c:a", "libmp3lame", "-ac", "1", "-ar", "44100", f.speech_mp3.string()});
  ffmpeg({"-i", speech, "-c:a", "libopus", "-ac", "1", "-write_crc32", "0", f.opus_mkv.string()});
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=5:d=1", "-c:v", "mpeg4",
          f.silent_mp4.string()});
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "30", "-c:a", "libopus",
          f.silence_ogg.string()});
  // Uniform noise of peak a has an RMS of a / sqrt(3): 0.00548 is -50 dBFS.
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=48000:c=white:a=0.00548:d=30", "-ac", "1", "-c:a",
          "libopus", f.noise_ogg.string()});

  run_tool({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, f.model.string()});
  run_tool({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, f.multilingual_model.string(),
            "--multilingual", detected_language});
  run_tool({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, f.looping_model.string(), "--looping"});
  run_tool({"/usr/bin/python3", SORVANEL_VAD_MODEL_GENERATOR, f.vad_model.string()});
}

}  // namespace

std::map<std::string, std::string> model_pins() {
  static const std::string digest = whisper::sha1_hex(read_file(media_fixtures().model));
  std::map<std::string, std::string> pins;
  for (const char* name : {"tiny.en", "tiny", "base.en", "base", "small.en", "small", "medium.en",
                           "medium", "large-v1", "large-v2", "large-v3"}) {
    pins[std::string("ggml-") + name + ".bin"] = digest;
  }
  return pins;
}

std::string model_pins_setting() {
  std::string out;
  for (const auto& [name, digest] : model_pins()) {
    out += (out.empty() ? "" : ",") + name + "=" + digest;
  }
  return out;
}

void run_tool(const std::vector<std::string>& argv) {
  ChildProcess::Options options;
  options.binary = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.working_dir = std::filesystem::temp_directory_path();
  options.env = ChildProcess::minimal_environment(options.working_dir);
  ChildProcess child(options);
  const auto status = child.wait(std::chrono::minutes(1));
  ASSERT_TRUE(status && status->exited_with(0))
      << argv.front() << " failed: " << child.stderr_text();
}

void make_media_fixtures(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / kCompleteMarker);
  make_fixtures(fixture_paths(dir));
  if (::testing::Test::HasFailure()) return;
  std::ofstream(dir / kCompleteMarker) << "made\n";
}

const MediaFixtures& media_fixtures() {
  static const MediaFixtures fixtures = [] {
    const char* shared = std::getenv("SORVANEL_TEST_MEDIA_DIR");
    if (shared != nullptr && *shared != '\0' &&
        std::filesystem::exists(std::filesystem::path(shared) / kCompleteMarker)) {
      return fixture_paths(shared);
    }
    static TempDir dir;
    MediaFixtures made = fixture_paths(dir.path());
    make_fixtures(made);
    return made;
  }();
  return fixtures;
}

}  // namespace sorvanel::testing
