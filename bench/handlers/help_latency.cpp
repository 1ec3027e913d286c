// How long "/help" waits for its answer while a twenty-minute voice message in a watched chat
// is transcribed, over the Messenger seam: the program's update loop (quick commands answered
// at once, the transcription a job beside them) against a loop that awaits each message's
// handler before it takes the next, as the program did before, where every "/help" waits for
// the transcription to end. The voice message and the model are those of bench_whisper's
// twenty-minute case (espeak-ng speech looped, Opus in Ogg; a model of the tiny model's
// dimensions whose encoder sees 3 seconds of each 30-second window), the model kept in a
// model folder as the program keeps it, the same handlers and services on both sides.
//
// Each side runs in a child process of its own (the program's log goes to /dev/null there). A
// first run without commands gives the transcription's time T; then 20 "/help" arrive, evenly
// over the first half of T, on each side. The figure is the time from a command's arrival to
// its answer, median and maximum over the commands that arrived while the side's
// transcription ran (all 20 unless it was much quicker than the first run).
//
// Run: build/<dir>/bench/handlers/bench_help_latency [rounds] [cpus]
// `cpus` holds both sides to the first that many logical processors (taskset), where the
// recognition takes as many threads: on a machine shared with other work, whisper.cpp's
// threads spin at their barriers while one of them waits for a processor, which makes a
// recognition over every processor take anything from a few seconds to a minute.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blocking.hpp"
#include "handlers/ledger.hpp"
#include "handlers/message_handler.hpp"
#include "handlers/messenger.hpp"
#include "handlers/services.hpp"
#include "handlers/update_handler.hpp"
#include "handlers/you_hander.hpp"
#include "support/temp_dir.hpp"
#include "unit/handler_fixture.hpp"
#include "whisper/model_store.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace handlers = sorvanel::handlers;
using Clock = std::chrono::steady_clock;
using handlers::Message;

constexpr std::int64_t own_id = 1000;
constexpr std::int64_t watched_chat = 50;
constexpr std::int64_t commands_chat = 30;
constexpr int commands = 20;

// Hands out the script's messages at their times and notes when the answers come.
class TimedMessenger final : public handlers::Messenger {
 public:
  struct Arrival {
    Clock::time_point at;
    Message message;
  };
  std::deque<Arrival> script;
  fs::path voice_file;
  std::map<std::int32_t, Clock::time_point> arrived;
  std::map<std::int32_t, Clock::time_point> answered;  // the first edit of each message
  std::optional<Clock::time_point> transcript_posted;

  asio::awaitable<std::int64_t> own_user_id() override { co_return own_id; }

  asio::awaitable<std::optional<Message>> next_update() override {
    if (script.empty()) throw sorvanel::Error("the script has ended");
    Arrival next = std::move(script.front());
    script.pop_front();
    asio::steady_timer until(co_await asio::this_coro::executor, next.at);
    co_await until.async_wait(asio::use_awaitable);
    arrived[next.message.id] = next.at;
    co_return std::move(next.message);
  }

  asio::awaitable<std::int32_t> send_message(const handlers::Chat& chat, std::string,
                                             std::optional<std::int32_t>) override {
    if (chat.id == watched_chat && !transcript_posted) transcript_posted = Clock::now();
    co_return ++last_id_;
  }
  asio::awaitable<std::int32_t> send_file(const handlers::Chat& chat, std::string, std::string,
                                          std::string, std::optional<std::int32_t>) override {
    if (chat.id == watched_chat && !transcript_posted) transcript_posted = Clock::now();
    co_return ++last_id_;
  }
  asio::awaitable<void> edit_message(const handlers::Chat&, std::int32_t message_id,
                                     std::string) override {
    answered.emplace(message_id, Clock::now());
    co_return;
  }
  asio::awaitable<std::optional<Message>> replied_to_message(const Message&) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> download_to_file(const handlers::Media&, fs::path path,
                                         DownloadProgress progress) override {
    fs::copy_file(voice_file, path, fs::copy_options::overwrite_existing);
    if (progress) progress(static_cast<std::int64_t>(fs::file_size(path)));
    co_return;
  }

 private:
  std::int32_t last_id_ = 1000;
};

// The loop of old: each message's handler is awaited before the next message is taken.
asio::awaitable<void> waiting_loop(handlers::Messenger& client, sorvanel::Database& db,
                                   const handlers::Services& services) {
  const std::int64_t me = co_await client.own_user_id();
  while (true) {
    std::optional<Message> message = co_await client.next_update();
    if (!message) continue;
    if (message->sender && message->sender->id == me) {
      co_await handlers::you_hander::handle_message(client, *message, me, {}, db, services);
    } else if (handlers::update_handler::is_monitored_chat(*message, db.get_chat_ids())) {
      co_await handlers::message_handler::handle_message(client, *message, db, services);
    }
  }
}

// One side's run: the voice message at once, `count` "/help" from `first` on, `interval` apart.
// Writes the transcription's seconds, then each command's seconds to its answer (-1: none).
int run_side(const std::string& side, const fs::path& dir, const fs::path& models,
             const std::string& sha1, const fs::path& voice, double first, double interval,
             int count, const fs::path& result) {
  sorvanel::Settings settings;
  settings.whisper_model_url = "http://127.0.0.1:1/";  // never asked: the model is kept
  settings.whisper_model_dir = models.string();
  settings.whisper_model_sha1 = {{"ggml-tiny.bin", sha1}};
  // One transcription a run: a model kept loaded afterwards would only hold the run open.
  settings.whisper_keep_loaded_seconds = 0;
  // Nothing from the model host: the voice activity model is not what is timed here.
  settings.whisper_vad = false;
  const handlers::update_handler::Limits limits;
  sorvanel::start_blocking_workers(limits.recognition_jobs + limits.fabric_jobs + 2);
  handlers::Services services = handlers::make_services(settings);
  services.cache_dir = dir / "cache";
  sorvanel::Database db = sorvanel::testing::make_database(dir, {watched_chat}, "Tiny");
  handlers::Ledger ledger = handlers::Ledger::open(dir / "sorvanel.ledger");

  TimedMessenger client;
  client.voice_file = voice;
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
  Message voice_message = sorvanel::testing::text_message(watched_chat, 1, "", 7);
  handlers::Media media;
  media.kind = handlers::MediaKind::document;
  media.document.emplace();
  media.document->id = 1;
  media.document->mime_type = "audio/ogg";
  media.document->size = static_cast<std::int64_t>(fs::file_size(voice));
  media.document->audio_duration = 1200;
  media.document->voice = true;
  voice_message.media = std::move(media);
  client.script.push_back({start, std::move(voice_message)});
  for (int i = 0; i < count; ++i) {
    const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(first + i * interval));
    client.script.push_back(
        {at, sorvanel::testing::text_message(commands_chat, 2 + i, "/help", own_id)});
  }

  asio::io_context io(1);
  std::exception_ptr failure;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      if (side == "ours") {
        co_await handlers::update_handler::handle_updates(client, db, {}, services, ledger, limits);
      } else {
        co_await waiting_loop(client, db, services);
      }
    } catch (const sorvanel::Error& e) {
      if (std::string(e.what()) != "the script has ended") throw;
    }
    // The old loop ends with its last message: the transcription's end comes first.
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  sorvanel::join_blocking_workers();
  if (failure) std::rethrow_exception(failure);
  if (!client.transcript_posted) throw sorvanel::Error("no transcript was posted");

  std::ofstream out(result);
  out << std::chrono::duration<double>(*client.transcript_posted - start).count() << "\n";
  for (int i = 0; i < count; ++i) {
    const auto answer = client.answered.find(2 + i);
    if (answer == client.answered.end()) {
      out << -1 << "\n";
    } else {
      out << std::chrono::duration<double>(answer->second - client.arrived.at(2 + i)).count()
          << "\n";
    }
  }
  return out.good() ? 0 : 1;
}

// Logical processors the sides are held to; 0: no restriction.
int pinned_cpus = 0;

// Runs argv with its output thrown away; fails loudly on a non-zero exit.
void run(std::vector<std::string> argv, bool pinned = false) {
  if (pinned && pinned_cpus > 0) {
    argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", "0-" + std::to_string(pinned_cpus - 1)});
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
}

struct SideFigures {
  double transcription = 0;
  std::vector<double> latencies;  // -1: not answered
};

SideFigures read_figures(const fs::path& path) {
  SideFigures figures;
  std::ifstream in(path);
  in >> figures.transcription;
  for (double latency; in >> latency;) figures.latencies.push_back(latency);
  return figures;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double maximum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 11 && std::string(argv[1]) == "--side") {
    return run_side(argv[2], argv[3], argv[4], argv[5], argv[6], std::stod(argv[7]),
                    std::stod(argv[8]), std::stoi(argv[9]), argv[10]);
  }
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 1;
  if (argc > 2) pinned_cpus = std::max(1, std::stoi(argv[2]));
  const std::string self = fs::canonical("/proc/self/exe").string();
  sorvanel::testing::TempDir temp;
  const fs::path d = temp.path();
  std::printf("making the media and the model in %s ...\n", d.c_str());
  std::fflush(stdout);
  const std::string speech = (d / "speech.wav").string();
  run({"/usr/bin/espeak-ng", "-w", speech,
       "The quick brown fox jumps over the lazy dog, and the lazy dog sleeps on."});
  const std::string voice = (d / "voice-1200.ogg").string();
  run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i",
       speech, "-t", "1200", "-c:a", "libopus", "-ac", "1", "-ar", "48000", voice});
  const fs::path models = d / "models";
  fs::create_directories(models);
  const std::string model = (models / "ggml-tiny.bin").string();
  run({"/usr/bin/python3", SORVANEL_MODEL_GENERATOR, model, "--profile", "tiny-short-encoder",
       "--end", "30", "--words", " Hello."});
  const std::string sha1 = sorvanel::whisper::sha1_hex(sorvanel::testing::read_file(model));

  int run_number = 0;
  auto side = [&](const std::string& which, double first, double interval, int count) {
    const fs::path dir = d / ("run-" + std::to_string(++run_number));
    fs::create_directories(dir);
    const fs::path result = dir / "figures.txt";
    run({self, "--side", which, dir.string(), models.string(), sha1, voice, std::to_string(first),
         std::to_string(interval), std::to_string(count), result.string()},
        true);
    return read_figures(result);
  };

  // The transcription alone, through the program's loop: how long the commands have to come.
  const double alone = side("ours", 0, 0, 0).transcription;
  const double first = 0.5;
  const double interval = std::max(0.01, (0.5 * alone - first) / (commands - 1));
  std::printf(
      "twenty-minute voice message transcribed in %.3f s%s; %d \"/help\" from %.1f s on, every "
      "%.3f s\n",
      alone, pinned_cpus > 0 ? (" on " + std::to_string(pinned_cpus) + " processors").c_str() : "",
      commands, first, interval);

  // The latencies of the commands that arrived while the side's transcription ran; an
  // unanswered one counts as the rest of the run.
  auto while_recognising = [&](const SideFigures& f) {
    std::vector<double> latencies;
    for (std::size_t i = 0; i < f.latencies.size(); ++i) {
      const double arrival = first + static_cast<double>(i) * interval;
      if (arrival < f.transcription) latencies.push_back(f.latencies[i]);
    }
    return latencies;
  };
  std::vector<double> ours_all, peer_all;
  for (int round = 1; round <= rounds; ++round) {
    const SideFigures ours = side("ours", first, interval, commands);
    const SideFigures peer = side("waiting", first, interval, commands);
    const std::vector<double> ours_during = while_recognising(ours);
    const std::vector<double> peer_during = while_recognising(peer);
    const long unanswered = std::count(ours.latencies.begin(), ours.latencies.end(), -1.0);
    std::printf(
        "round %d: update loop median %.3f s, max %.3f s over %zu commands (%ld unanswered; "
        "transcription %.3f s) | waiting loop median %.3f s, max %.3f s over %zu "
        "(transcription %.3f s)\n",
        round, median(ours_during), maximum(ours_during), ours_during.size(), unanswered,
        ours.transcription, median(peer_during), maximum(peer_during), peer_during.size(),
        peer.transcription);
    std::fflush(stdout);
    if (unanswered > 0) return 1;
    ours_all.insert(ours_all.end(), ours_during.begin(), ours_during.end());
    peer_all.insert(peer_all.end(), peer_during.begin(), peer_during.end());
  }
  std::printf("help latency while recognising: median %.3f s, max %.3f s (waiting loop %.3f s)\n",
              median(ours_all), maximum(ours_all), median(peer_all));
  return 0;
}
