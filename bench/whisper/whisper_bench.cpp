// Transcription benchmarks, each beside its peer in the same run:
//   - audio conversion of a ten-minute MP4 (AAC stereo 44100 Hz and a small video track):
//     our convert_audio against `ffmpeg -i in.mp4 -vn -c:a pcm_s16le out.wav`;
//   - recognition of one minute of 16 kHz speech with a model of the real tiny model's
//     dimensions (filled weights, made by make_ggml_model.py): model load from memory, audio
//     preparation and beam search as the program runs them, against whisper-cli built from
//     the same whisper.cpp source with the same model file, threads and beam search.
//   - the whole transcription of a twenty-minute voice message (espeak-ng speech looped, Opus
//     in Ogg) as /w runs it (conversion, the WAV read into the recogniser's signal, the kept
//     model checked and loaded, recognition), against the pair `ffmpeg` (to 16 kHz mono WAV)
//     then whisper-cli on that file; the model is the small generated one with 30-second
//     segments, so that the figures show the path around the recogniser, whose own work the
//     recognition figures above already compare. `bench_whisper <rounds> voice` runs this one
//     alone.
// Both sides run as child processes under /usr/bin/time, so wall time and peak memory are
// measured alike, process start included. Figures are medians over the rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "whisper/audio_conversion.hpp"
#include "whisper/transcription.hpp"
#include "whisper/whisper.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvanel::whisper;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs argv with its output thrown away, under /usr/bin/time, which reports the child's own
// peak resident set (a child spawned straight from this process would inherit this
// process's resident set in its figure); fails loudly on a non-zero exit or after ten minutes.
Run run(const std::vector<std::string>& command) {
  static const std::string peak_file =
      (fs::temp_directory_path() / ("bench-whisper-peak-" + std::to_string(getpid()))).string();
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", command[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() - start > std::chrono::minutes(10)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      std::fprintf(stderr, "%s took too long\n", command[0].c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command[0].c_str());
    std::exit(1);
  }
  long peak_kib = 0;
  if (std::FILE* f = std::fopen(peak_file.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &peak_kib) != 1) peak_kib = 0;
    std::fclose(f);
  }
  return {seconds, peak_kib};
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_all(const fs::path& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + path.string());
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// The program's recognition path: the model bytes are held only while whisper.cpp loads them
// (as after a download), then the WAV file is read, prepared and recognised.
int recognise(const char* model_path, const char* wav_path, int threads) {
  LoadedModel model = [&] { return load_model(read_all(model_path)); }();
  const Transcript transcript =
      recognise_wav(*model, read_all(wav_path), true, true, threads, nullptr);
  std::fputs(transcript_text(transcript).c_str(), stdout);
  return 0;
}

// The program's whole transcription of a media file, with the model kept in `model_dir` as
// ggml-tiny.bin (pinned to its own digest, which is checked as for any kept model).
int transcribe(const char* model_dir, const char* media) {
  ModelSource source;
  source.repository_url = "http://127.0.0.1:1/";  // never asked: the model is kept
  source.keep_dir = fs::path(model_dir);
  source.sha1_pins["ggml-tiny.bin"] = sha1_hex(read_all(fs::path(model_dir) / "ggml-tiny.bin"));
  boost::asio::io_context io(1);
  std::string text;
  boost::asio::co_spawn(io, transcribe_media(media, "tiny", source),
                        [&](std::exception_ptr e, std::string t) {
                          if (e) std::rethrow_exception(e);
                          text = std::move(t);
                        });
  io.run();
  std::fputs(text.c_str(), stdout);
  return text.starts_with("🚫") ? 1 : 0;
}

// `base_*`: the peak of each program doing nothing (libraries loaded, no work), so that the
// memory the work itself takes can be set side by side too.
void report(const char* what, const std::vector<Run>& ours, const std::vector<Run>& peer,
            const char* peer_name, long base_ours = 0, long base_peer = 0) {
  std::vector<double> our_s, peer_s;
  std::vector<long> our_m, peer_m;
  for (const Run& r : ours) {
    our_s.push_back(r.seconds);
    our_m.push_back(r.peak_kib);
  }
  for (const Run& r : peer) {
    peer_s.push_back(r.seconds);
    peer_m.push_back(r.peak_kib);
  }
  const double os = median(our_s), ps = median(peer_s);
  const long om = median(our_m), pm = median(peer_m);
  std::printf(
      "%-12s ours %8.3f s %8.1f MiB | %-12s %8.3f s %8.1f MiB | ratio time %.3f, memory %.3f\n",
      what, os, static_cast<double>(om) / 1024.0, peer_name, ps, static_cast<double>(pm) / 1024.0,
      os / ps, static_cast<double>(om) / static_cast<double>(pm));
  if (base_ours > 0 && base_peer > 0) {
    std::printf("%-12s memory above the idle process: ours %.1f MiB, %s %.1f MiB, ratio %.3f\n", "",
                static_cast<double>(om - base_ours) / 1024.0, peer_name,
                static_cast<double>(pm - base_peer) / 1024.0,
                static_cast<double>(om - base_ours) / static_cast<double>(pm - base_peer));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--convert") {
    convert_audio(argv[2]);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--idle") return 0;
  if (argc == 4 && std::string(argv[1]) == "--transcribe") return transcribe(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--recognise") {
    return recognise(argv[2], argv[3], std::stoi(argv[4]));
  }
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 5;
  const bool voice_only = argc > 2 && std::string(argv[2]) == "voice";
  const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));

  sorvanel::testing::TempDir dir;
  const fs::path d = dir.path();
  const std::string speech = (d / "speech.wav").string();
  const std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error",
                                           "-y"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::printf("making the media and the model in %s ...\n", d.c_str());
  run({"/usr/bin/espeak-ng", "-w", speech,
       "The quick brown fox jumps over the lazy dog, and the lazy dog sleeps on."});
  std::vector<Run> ours, peer;
  long idle_ours = 0;
  if (!voice_only) {
    const std::string mp4 = (d / "ten-minutes.mp4").string();
    run(with(ffmpeg,
             {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=5", "-stream_loop", "-1", "-i", speech,
              "-t", "600", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2", "-ar", "44100", mp4}));
    const std::string minute = (d / "minute.wav").string();
    run(with(ffmpeg, {"-stream_loop", "-1", "-i", speech, "-t", "60", "-ac", "1", "-ar", "16000",
                      "-c:a", "pcm_s16le", minute}));
    const std::string model = (d / "ggml-tiny-shaped.bin").string();
    run({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, model, "--profile", "tiny"});

    for (int i = 0; i < rounds; ++i) {
      const std::string input = (d / ("message-" + std::to_string(i) + ".mp4")).string();
      fs::copy_file(mp4, input);
      ours.push_back(run({self, "--convert", input}));
      peer.push_back(run(with(
          ffmpeg, {"-i", input, "-vn", "-c:a", "pcm_s16le", (d / "ffmpeg-out.wav").string()})));
      fs::remove(input + ".wav");
    }
    report("conversion", ours, peer, "ffmpeg");

    ours.clear();
    peer.clear();
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(run({self, "--recognise", model, minute, std::to_string(threads)}));
      peer.push_back(run({WHISPER_CLI, "-m", model, "-f", minute, "-t", std::to_string(threads),
                          "-bs", "5", "-bo", "5", "-tr", "-ng", "-np"}));
    }
    idle_ours = run({self, "--idle"}).peak_kib;
    const long idle_peer = run({WHISPER_CLI, "--help"}).peak_kib;
    report("recognition", ours, peer, "whisper-cli", idle_ours, idle_peer);
  }
  if (idle_ours == 0) idle_ours = run({self, "--idle"}).peak_kib;

  // Twenty minutes of voice message: /w's whole path against ffmpeg then whisper-cli, whose
  // times add up and whose peak is the larger of the two.
  const fs::path models = d / "models";
  fs::create_directories(models);
  const std::string voice_model = (models / "ggml-tiny.bin").string();
  run({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, voice_model, "--end", "30"});
  const std::string voice = (d / "twenty-minutes.ogg").string();
  run(with(ffmpeg, {"-stream_loop", "-1", "-i", speech, "-t", "1200", "-c:a", "libopus", "-ac", "1",
                    "-ar", "48000", voice}));
  ours.clear();
  peer.clear();
  for (int i = 0; i < rounds; ++i) {
    const std::string input = (d / ("voice-" + std::to_string(i) + ".ogg")).string();
    fs::copy_file(voice, input);
    ours.push_back(run({self, "--transcribe", models.string(), input}));
    const std::string pcm = (d / "voice-16k.wav").string();
    const Run converted =
        run(with(ffmpeg, {"-i", input, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", pcm}));
    const Run recognised =
        run({WHISPER_CLI, "-m", voice_model, "-f", pcm, "-t", std::to_string(threads), "-bs", "5",
             "-bo", "5", "-tr", "-ng", "-np"});
    peer.push_back({converted.seconds + recognised.seconds,
                    std::max(converted.peak_kib, recognised.peak_kib)});
    fs::remove(input + ".wav");
    fs::remove(pcm);
  }
  const long idle_pair =
      std::max(run(with(ffmpeg, {"-version"})).peak_kib, run({WHISPER_CLI, "--help"}).peak_kib);
  report("voice 20 min", ours, peer, "ffmpeg+cli", idle_ours, idle_pair);
  std::printf("(%d rounds, %d threads, peak memory is the largest resident set)\n", rounds,
              threads);
  return 0;
}
