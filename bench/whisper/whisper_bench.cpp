// Transcription benchmarks, each beside its peer in the same run:
//   - audio conversion of a ten-minute MP4 (AAC stereo 44100 Hz and a small video track):
//     our convert_audio (which starts the converter process) against
//     `ffmpeg -i in.mp4 -vn -ar 16000 -ac 1 -c:a pcm_s16le out.wav`, the same 16 kHz mono WAV;
//   - recognition of one minute of 16 kHz speech with a model of the real tiny model's
//     dimensions (filled weights, made by make_ggml_model.py): the kept model checked and
//     loaded, the WAV file read into the prepared signal and the beam search as the program
//     runs them, against whisper-cli built from the same whisper.cpp source with the same
//     model file, threads and beam search, and the program's token-level timestamps split on
//     words (-sow, and -ojf, the switch that turns them on without changing the segments:
//     they cost a float per sample of the signal and a pass over it). `bench_whisper <rounds>
//     recognition` runs these two alone.
//   - the whole transcription of a twenty-minute voice message (espeak-ng speech looped, Opus
//     in Ogg) as /w runs it (conversion, the WAV read into the recogniser's signal, the kept
//     model checked against its SHA-1 and loaded, recognition), against the pair `ffmpeg` (to
//     16 kHz mono WAV) then whisper-cli on that file, with the same switches. The model has the
//     tiny model's dimensions, file size and load, but its encoder sees 3 seconds of each 30-second
//     window and its transcript is one word per window: the recogniser's own work, the same code on
//     both sides and compared by the recognition figures above, stays small, so that the
//     figures show the path around it (forty windows take well under a minute of processor
//     time on each side). `bench_whisper <rounds> voice` runs this one alone.
//   - the same twenty-minute voice message recognised through whisper-server on loopback
//     (built from the same source, started once with the same model file and threads, as a
//     recognition server runs): its 16 kHz WAV file read into the prepared signal, sent in
//     ten-minute windows and the answers read, against whisper-cli on that same file with the
//     same model and threads: the cost of the windows and of HTTP. `remote` runs it alone.
//   - voice activity detection: a twenty-minute 16 kHz recording that is half silence (speech,
//     then pauses of 10 to 30 s), recognised as the program does it (the WAV file read a window
//     at a time) with the real tiny model's dimensions, with voice activity detection and
//     without, against whisper-cli with its own --vad on the same model files (the voice
//     activity model is the generated one of the tests: the same graph and cost per chunk as
//     the Silero model, weights aside). `bench_whisper <rounds> vad` runs this one alone, on at
//     least four processors: whisper-cli's detector always runs four threads.
// Both sides run as child processes under /usr/bin/time, so wall time, processor time (user
// plus system, steadier than wall time on a shared machine) and peak memory are measured
// alike, process start included. Figures are medians over the rounds.
// `bench_whisper <rounds> [voice|all] <cpus>` runs every program on the first <cpus> logical
// processors only (taskset), with as many recognition threads on both sides: on a machine
// shared with other work, whisper.cpp's threads spin at their barriers while one of them
// waits for a processor, which makes even the processor time of two threads noisy; one
// thread on one processor gives steady figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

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

#include "http.hpp"
#include "support/temp_dir.hpp"
#include "whisper/audio_conversion.hpp"
#include "whisper/media_transcription.hpp"
#include "whisper/wav.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvanel::whisper;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user plus system
  long peak_kib = 0;
  long above_idle_kib = 0;  // the peak less that of the same program idle; 0: not measured
};

// Runs argv with its output thrown away, under /usr/bin/time, which reports the child's own
// peak resident set (a child spawned straight from this process would inherit this
// process's resident set in its figure); fails loudly on a non-zero exit or after ten minutes.
// Logical processors every program is held to; 0: no restriction.
int pinned_cpus = 0;

Run run(const std::vector<std::string>& command) {
  static const std::string peak_file =
      (fs::temp_directory_path() / ("bench-whisper-peak-" + std::to_string(getpid()))).string();
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M %U %S", "-o", peak_file};
  if (pinned_cpus > 0) {
    argv.insert(argv.end(), {"/usr/bin/taskset", "-c", "0-" + std::to_string(pinned_cpus - 1)});
  }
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
  double user = 0, system = 0;
  if (std::FILE* f = std::fopen(peak_file.c_str(), "r")) {
    if (std::fscanf(f, "%ld %lf %lf", &peak_kib, &user, &system) != 3) peak_kib = 0;
    std::fclose(f);
  }
  return {seconds, user + system, peak_kib};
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

// A model kept in `model_dir` as ggml-tiny.bin, pinned to `sha1`: checked (once per process,
// as for any kept model) and loaded as the program does it.
ModelSource kept_model(const char* model_dir, const char* sha1) {
  ModelSource source;
  source.repository_url = "http://127.0.0.1:1/";  // never asked: the model is kept
  source.keep_dir = fs::path(model_dir);
  source.sha1_pins["ggml-tiny.bin"] = sha1;
  return source;
}

// The program's recognition path: the kept model checked and loaded, the WAV file read into
// the prepared signal, the recognition.
int recognise(const char* model_dir, const char* sha1, const char* wav_path, int threads) {
  const LoadedModel model = fetch_model(WhisperModelKind::Tiny, kept_model(model_dir, sha1));
  const Transcript transcript =
      recognise_wav_file(*model, wav_path, {.threads = threads}).transcript;
  std::fputs(transcript_text(transcript).c_str(), stdout);
  return 0;
}

// The program's recognition of a WAV file, a window at a time, with the voice activity model
// at `vad_path` or ("-") without one.
int recognise_file(const char* model_dir, const char* sha1, const char* wav_path, int threads,
                   const std::string& vad_path) {
  const LoadedModel model = fetch_model(WhisperModelKind::Tiny, kept_model(model_dir, sha1));
  std::optional<VadModel> vad;
  if (vad_path != "-") vad = VadModel{"vad.bin", read_all(vad_path)};
  RecognitionOptions options{.threads = threads};
  options.vad = vad ? &*vad : nullptr;
  const Transcript transcript = recognise_wav_file(*model, wav_path, options).transcript;
  std::fputs(transcript_text(transcript).c_str(), stdout);
  return 0;
}

// Twenty minutes of 16 kHz audio, half of it silence: the speech (looped) for 10 to 30 s,
// then a pause as long, until the end.
void write_half_silence(const std::string& speech_16k, const std::string& out) {
  WavFileReader reader(speech_16k);
  std::vector<std::int16_t> speech(static_cast<std::size_t>(reader.frames()));
  speech.resize(reader.read(speech.data(), speech.size()));
  std::vector<std::int16_t> samples;
  const std::size_t total = 20 * 60 * 16000;
  std::size_t turn = 0;
  std::size_t from = 0;
  while (samples.size() < total) {
    const std::size_t seconds = 10 + (turn * 7) % 21;  // 10 to 30 s, in no simple rhythm
    for (std::size_t i = 0; i < seconds * 16000 && samples.size() < total; ++i) {
      samples.push_back(speech[from++ % speech.size()]);
    }
    samples.insert(samples.end(), std::min(seconds * 16000, total - samples.size()), 0);
    ++turn;
  }
  WavWriter writer(out, {1, 16000, 16});
  writer.write_samples(samples);
  writer.finish();
}

// The program's whole transcription of a media file, as /w runs it.
int transcribe(const char* model_dir, const char* sha1, const char* media) {
  boost::asio::io_context io(1);
  MediaTranscript transcript;
  boost::asio::co_spawn(
      io, transcribe_media(media, "tiny", "english", {.models = kept_model(model_dir, sha1)}),
      [&](std::exception_ptr e, MediaTranscript t) {
        if (e) std::rethrow_exception(e);
        transcript = std::move(t);
      });
  io.run();
  if (transcript.failure) {
    std::fprintf(stderr, "%s\n", transcript.failure->detail.c_str());
    return 1;
  }
  std::fputs(transcript.text.c_str(), stdout);
  return 0;
}

// The transcription of a 16 kHz WAV file by the recognition server at `url`, as the program
// runs it (no fallback: a failure is a failed run).
int transcribe_remotely(const char* url, const char* wav) {
  sorvanel::WhisperServer server;
  server.url = url;
  server.fallback_local = false;
  TranscriptionSettings settings;
  settings.server = server;
  boost::asio::io_context io(1);
  std::string text;
  boost::asio::co_spawn(io, transcribe_audio(wav, "tiny", "english", settings),
                        [&](std::exception_ptr e, MediaTranscript t) {
                          if (e) std::rethrow_exception(e);
                          text = std::move(t.text);
                        });
  io.run();
  std::fputs(text.c_str(), stdout);
  return text.empty() ? 1 : 0;
}

// whisper-server on 127.0.0.1 with `model`, held to the same processors as the other programs,
// up until it answers; killed when this goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& model, int threads) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    close(fd);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::vector<std::string> argv;
    if (pinned_cpus > 0) {
      argv = {"/usr/bin/taskset", "-c", "0-" + std::to_string(pinned_cpus - 1)};
    }
    argv.insert(argv.end(),
                {WHISPER_SERVER, "-m", model, "-t", std::to_string(threads), "-ng", "--host",
                 "127.0.0.1", "--port", std::to_string(ntohs(addr.sin_port))});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start whisper-server\n");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int attempt = 0; attempt < 300; ++attempt) {
      try {
        sorvanel::http::Request health;
        health.url = url_ + "/health";
        health.total_timeout = std::chrono::seconds(2);
        if (sorvanel::http::get(health).status == 200) return;
      } catch (const sorvanel::http::HttpError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "whisper-server did not come up\n");
    std::exit(1);
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Seconds the second of two transcriptions of a voice message takes the way a watched chat
// runs it (conversion, the model kept loaded since the first, recognition).
double warm_transcription_seconds(const fs::path& models, const std::string& sha1,
                                  const std::string& first, const std::string& second) {
  TranscriptionSettings settings{.models = kept_model(models.c_str(), sha1.c_str())};
  settings.keeper = std::make_shared<ModelKeeper>(std::chrono::seconds(600));
  boost::asio::io_context io(1);
  double seconds = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const MediaTranscript warm = co_await transcribe_media(first, "tiny", "english", settings);
        const auto start = Clock::now();
        const MediaTranscript text = co_await transcribe_media(second, "tiny", "english", settings);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (warm.failed() || text.failed())
          throw std::runtime_error((warm.failed() ? warm : text).failure->detail);
        settings.keeper.reset();  // its idle timer goes with it
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return seconds;
}

// The peak of a program doing nothing (libraries loaded, no work), the median of three runs,
// so that the memory the work itself takes can be set side by side too.
long idle_peak(const std::vector<std::string>& command) {
  return median(
      std::vector<long>{run(command).peak_kib, run(command).peak_kib, run(command).peak_kib});
}

void report(const char* what, const std::vector<Run>& ours, const std::vector<Run>& peer,
            const char* peer_name) {
  std::vector<double> our_s, peer_s, our_c, peer_c;
  std::vector<long> our_m, peer_m, our_w, peer_w;
  for (const Run& r : ours) {
    our_s.push_back(r.seconds);
    our_c.push_back(r.cpu_seconds);
    our_m.push_back(r.peak_kib);
    our_w.push_back(r.above_idle_kib);
  }
  for (const Run& r : peer) {
    peer_s.push_back(r.seconds);
    peer_c.push_back(r.cpu_seconds);
    peer_m.push_back(r.peak_kib);
    peer_w.push_back(r.above_idle_kib);
  }
  const double os = median(our_s), ps = median(peer_s);
  const double oc = median(our_c), pc = median(peer_c);
  const long om = median(our_m), pm = median(peer_m);
  std::printf(
      "%-12s ours %8.3f s %8.1f MiB | %-12s %8.3f s %8.1f MiB | ratio time %.3f, memory %.3f\n",
      what, os, static_cast<double>(om) / 1024.0, peer_name, ps, static_cast<double>(pm) / 1024.0,
      os / ps, static_cast<double>(om) / static_cast<double>(pm));
  std::printf("%-12s processor time: ours %.3f s, %s %.3f s, ratio %.3f\n", "", oc, peer_name, pc,
              oc / pc);
  const long ow = median(our_w), pw = median(peer_w);
  if (ow > 0 && pw > 0) {
    std::printf("%-12s memory above the idle process: ours %.1f MiB, %s %.1f MiB, ratio %.3f\n", "",
                static_cast<double>(ow) / 1024.0, peer_name, static_cast<double>(pw) / 1024.0,
                static_cast<double>(ow) / static_cast<double>(pw));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--convert") {
    convert_audio(argv[2]);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--idle") return 0;
  if (argc == 7 && std::string(argv[1]) == "--warm-second") {
    const double seconds = warm_transcription_seconds(argv[2], argv[3], argv[4], argv[5]);
    std::FILE* out = std::fopen(argv[6], "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "%.6f\n", seconds);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (argc == 5 && std::string(argv[1]) == "--transcribe") {
    return transcribe(argv[2], argv[3], argv[4]);
  }
  if (argc == 4 && std::string(argv[1]) == "--transcribe-remote") {
    return transcribe_remotely(argv[2], argv[3]);
  }
  if (argc == 7 && std::string(argv[1]) == "--recognise-file") {
    return recognise_file(argv[2], argv[3], argv[4], std::stoi(argv[5]), argv[6]);
  }
  if (argc == 6 && std::string(argv[1]) == "--recognise") {
    return recognise(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  }
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 5;
  const std::string mode = argc > 2 ? argv[2] : "all";
  const bool voice_only = mode == "voice";
  const bool all = mode == "all";
  if (argc > 3) pinned_cpus = std::max(1, std::stoi(argv[3]));
  // The program itself takes as many threads as it may use processors.
  const int threads = pinned_cpus > 0
                          ? pinned_cpus
                          : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));

  sorvanel::testing::TempDir dir;
  const fs::path d = dir.path();
  const std::string speech = (d / "speech.wav").string();
  const std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error",
                                           "-y"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // whisper-cli on `wav` with `model_file` and the program's recognition settings: five beams
  // (and five decoders for a fallback), the same threads, token-level timestamps split on
  // words, and the tokens that are no speech suppressed (-sns), as recognition_params() sets
  // them; its thresholds for no speech and the fallback are whisper.cpp's defaults, as ours.
  auto whisper_cli = [&](const std::string& model_file, const std::string& wav) {
    return with({WHISPER_CLI, "-m", model_file, "-f", wav, "-t", std::to_string(threads)},
                {"-bs", "5", "-bo", "5", "-tr", "-ng", "-np", "-sow", "-ojf", "-sns"});
  };
  std::printf("making the media and the model in %s ...\n", d.c_str());
  run({"/usr/bin/espeak-ng", "-w", speech,
       "The quick brown fox jumps over the lazy dog, and the lazy dog sleeps on."});
  std::vector<Run> ours, peer;
  // Each program's peak with no work, measured once for both sections.
  const long idle_ours = idle_peak({self, "--idle"});
  const long idle_cli = idle_peak({WHISPER_CLI, "--help"});
  const long idle_ffmpeg = idle_peak(with(ffmpeg, {"-version"}));
  std::printf("(%d rounds, %d threads%s, peak memory is the largest resident set)\n", rounds,
              threads, pinned_cpus > 0 ? " on as many pinned processors" : "");
  const fs::path shaped = d / "shaped";
  fs::create_directories(shaped);
  const std::string model = (shaped / "ggml-tiny.bin").string();
  run({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, model, "--profile", "tiny"});
  const std::string model_sha1 = sha1_hex(read_all(model));
  if (all || mode == "recognition") {
    const std::string mp4 = (d / "ten-minutes.mp4").string();
    run(with(ffmpeg,
             {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=5", "-stream_loop", "-1", "-i", speech,
              "-t", "600", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2", "-ar", "44100", mp4}));
    const std::string minute = (d / "minute.wav").string();
    run(with(ffmpeg, {"-stream_loop", "-1", "-i", speech, "-t", "60", "-ac", "1", "-ar", "16000",
                      "-c:a", "pcm_s16le", minute}));

    for (int i = 0; i < rounds; ++i) {
      const std::string input = (d / ("message-" + std::to_string(i) + ".mp4")).string();
      fs::copy_file(mp4, input);
      ours.push_back(run({self, "--convert", input}));
      peer.push_back(run(with(ffmpeg, {"-i", input, "-vn", "-ar", "16000", "-ac", "1", "-c:a",
                                       "pcm_s16le", (d / "ffmpeg-out.wav").string()})));
      fs::remove(input + ".wav");
    }
    report("conversion", ours, peer, "ffmpeg");

    ours.clear();
    peer.clear();
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(
          run({self, "--recognise", shaped.string(), model_sha1, minute, std::to_string(threads)}));
      peer.push_back(run(whisper_cli(model, minute)));
    }
    for (Run& r : ours) r.above_idle_kib = r.peak_kib - idle_ours;
    for (Run& r : peer) r.above_idle_kib = r.peak_kib - idle_cli;
    report("recognition", ours, peer, "whisper-cli");
  }

  // Voice activity detection on a recording that is half silence.
  if (all || mode == "vad") {
    const std::string vad_model = (d / "vad.bin").string();
    run({"/usr/bin/python3", SORVANEL_VAD_MODEL_GENERATOR, vad_model});
    const std::string speech_16k = (d / "speech-16k.wav").string();
    run(with(ffmpeg, {"-i", speech, "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", speech_16k}));
    const std::string recording = (d / "half-silence.wav").string();
    write_half_silence(speech_16k, recording);
    std::vector<Run> with_vad, without_vad, cli_vad;
    const std::string t = std::to_string(threads);
    // whisper-cli's detector always runs whisper.cpp's default number of threads (no switch
    // sets it). Held to fewer processors, they wait for one another at every step of its graph,
    // some 37,500 chunks in twenty minutes, and its time swung from seconds to minutes between
    // runs. Every side here gets at least that many processors; the recognition threads stay
    // the same on both sides, and the program's detector takes one thread of its own.
    const int pinned_before = pinned_cpus;
    if (pinned_cpus > 0) {
      pinned_cpus = std::max(pinned_cpus, whisper_vad_default_context_params().n_threads);
      std::printf("(voice activity: on %d pinned processors, %d recognition threads)\n",
                  pinned_cpus, threads);
    }
    for (int i = 0; i < rounds; ++i) {
      with_vad.push_back(
          run({self, "--recognise-file", shaped.string(), model_sha1, recording, t, vad_model}));
      without_vad.push_back(
          run({self, "--recognise-file", shaped.string(), model_sha1, recording, t, "-"}));
      cli_vad.push_back(run(with(whisper_cli(model, recording), {"--vad", "-vm", vad_model})));
    }
    report("vad 20 min", with_vad, without_vad, "no vad");
    report("vad 20 min", with_vad, cli_vad, "cli --vad");
    auto seconds = [](const std::vector<Run>& runs) {
      std::vector<double> s;
      for (const Run& r : runs) s.push_back(r.seconds);
      return median(s);
    };
    std::printf("vad ratio with/without: %.2f\n", seconds(with_vad) / seconds(without_vad));
    std::printf("vad ratio ours/whisper-cli --vad: %.2f\n", seconds(with_vad) / seconds(cli_vad));
    std::fflush(stdout);
    pinned_cpus = pinned_before;
  }

  // Long voice messages: /w's whole path against ffmpeg then whisper-cli, whose times add up
  // and whose peak is the larger of the two; the pair's memory above idle is the larger of
  // each program's peak less its own idle peak.
  const fs::path models = d / "models";
  fs::create_directories(models);
  const std::string voice_model = (models / "ggml-tiny.bin").string();
  run({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, voice_model, "--profile", "tiny-short-encoder",
       "--end", "30", "--words", " Hello."});
  const std::string voice_sha1 = sha1_hex(read_all(voice_model));
  // Medians of ours and of whisper-cli alone above idle, in KiB.
  struct LongFigures {
    long ours_above_idle = 0;
    long cli_above_idle = 0;
  };
  auto long_voice = [&](int seconds, const char* label, int long_rounds) {
    const std::string voice = (d / ("voice-" + std::to_string(seconds) + ".ogg")).string();
    run(with(ffmpeg, {"-stream_loop", "-1", "-i", speech, "-t", std::to_string(seconds), "-c:a",
                      "libopus", "-ac", "1", "-ar", "48000", voice}));
    std::vector<Run> our_runs, pair_runs;
    std::vector<long> cli;
    for (int i = 0; i < long_rounds; ++i) {
      const std::string input = (d / ("voice-" + std::to_string(i) + ".ogg")).string();
      fs::copy_file(voice, input);
      our_runs.push_back(run({self, "--transcribe", models.string(), voice_sha1, input}));
      our_runs.back().above_idle_kib = our_runs.back().peak_kib - idle_ours;
      const std::string pcm = (d / "voice-16k.wav").string();
      const Run converted =
          run(with(ffmpeg, {"-i", input, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", pcm}));
      const Run recognised = run(whisper_cli(voice_model, pcm));
      pair_runs.push_back(
          {converted.seconds + recognised.seconds, converted.cpu_seconds + recognised.cpu_seconds,
           std::max(converted.peak_kib, recognised.peak_kib),
           std::max(converted.peak_kib - idle_ffmpeg, recognised.peak_kib - idle_cli)});
      cli.push_back(recognised.peak_kib - idle_cli);
      fs::remove(input);
      fs::remove(input + ".wav");
      fs::remove(pcm);
    }
    fs::remove(voice);
    report(label, our_runs, pair_runs, "ffmpeg+cli");
    std::vector<long> ours_w;
    for (const Run& r : our_runs) ours_w.push_back(r.above_idle_kib);
    return LongFigures{median(ours_w), median(cli)};
  };
  if (all || voice_only || mode == "long") {
    const LongFigures twenty = long_voice(1200, "voice 20 min", rounds);
    if (!voice_only) {
      // Two hours take minutes on each side: one round.
      const LongFigures two_hours = long_voice(7200, "voice 2 h", 1);
      std::printf(
          "long media: memory above idle, 2 h / 20 min: %.3f; 2 h ours / whisper-cli alone: "
          "%.3f\n",
          static_cast<double>(two_hours.ours_above_idle) /
              static_cast<double>(twenty.ours_above_idle),
          static_cast<double>(two_hours.ours_above_idle) /
              static_cast<double>(two_hours.cli_above_idle));
    }
  }
  // The twenty-minute voice message's 16 kHz WAV file through whisper-server, beside
  // whisper-cli on the same file, model and threads.
  if (all || mode == "remote") {
    const std::string voice = (d / "remote-voice.ogg").string();
    run(with(ffmpeg, {"-stream_loop", "-1", "-i", speech, "-t", "1200", "-c:a", "libopus", "-ac",
                      "1", "-ar", "48000", voice}));
    const std::string pcm = (d / "remote-voice-16k.wav").string();
    run(with(ffmpeg, {"-i", voice, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", pcm}));
    const ServerProcess server(voice_model, threads);
    std::vector<Run> our_runs, cli_runs;
    for (int i = 0; i < rounds; ++i) {
      our_runs.push_back(run({self, "--transcribe-remote", server.url(), pcm}));
      cli_runs.push_back(run(whisper_cli(voice_model, pcm)));
    }
    report("remote 20 min", our_runs, cli_runs, "whisper-cli");
    std::vector<double> our_s, cli_s;
    for (const Run& r : our_runs) our_s.push_back(r.seconds);
    for (const Run& r : cli_runs) cli_s.push_back(r.seconds);
    std::printf("remote ratio ours/whisper-cli: %.2f\n", median(our_s) / median(cli_s));
    std::fflush(stdout);
    fs::remove(voice);
    fs::remove(pcm);
  }
  // A thirty-second voice message as a watched chat transcribes it, the second of two in a row
  // (the model loaded since the first), beside ffmpeg to a 16 kHz WAV then whisper-cli on it,
  // with the real tiny model's dimensions on both sides.
  if (all || mode == "latency") {
    const std::string voice = (d / "thirty-seconds.ogg").string();
    run(with(ffmpeg, {"-stream_loop", "-1", "-i", speech, "-t", "30", "-c:a", "libopus", "-ac", "1",
                      "-ar", "48000", voice}));
    std::vector<double> our_s, peer_s;
    for (int i = 0; i < rounds; ++i) {
      const std::string first = (d / ("latency-a-" + std::to_string(i) + ".ogg")).string();
      const std::string second = (d / ("latency-b-" + std::to_string(i) + ".ogg")).string();
      fs::copy_file(voice, first);
      fs::copy_file(voice, second);
      // In a child of its own, held to the same processors as the peers.
      const std::string figure = (d / "warm-second.txt").string();
      run({self, "--warm-second", shaped.string(), model_sha1, first, second, figure});
      our_s.push_back(std::stod(read_all(figure)));
      const std::string pcm = (d / "latency-16k.wav").string();
      const Run converted =
          run(with(ffmpeg, {"-i", second, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", pcm}));
      const Run recognised = run(whisper_cli(model, pcm));
      peer_s.push_back(converted.seconds + recognised.seconds);
      fs::remove(pcm);
    }
    const double ours_s = median(our_s), pair_s = median(peer_s);
    std::printf("voice 30 s   ours (warm model) %.3f s | ffmpeg+cli %.3f s\n", ours_s, pair_s);
    std::printf("voice latency ratio ours / ffmpeg+whisper-cli: %.2f\n", ours_s / pair_s);
    std::fflush(stdout);
  }

  return 0;
}
