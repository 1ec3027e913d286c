// One MP4 posted in a watched supergroup, from its arrival to the posted transcript, over our
// real Telegram client against the fake Telegram: the handler's whole path (handle_message)
// timed end to end, and the same steps called one by one to show where the time goes
// (download, conversion, model fetch, recognition, send). Each run is made twice side by side:
// with the model fetched from the repository every time, and with a model folder that already
// holds it. The media and the tiny model come from the whisper tests' fixtures; the model is
// served by a local HTTP server.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocking.hpp"
#include "db.hpp"
#include "handlers/client_messenger.hpp"
#include "handlers/media.hpp"
#include "handlers/message_handler.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "whisper/audio_conversion.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/media_transcription.hpp"

namespace asio = boost::asio;
namespace handlers = sorvanel::handlers;
namespace lib = mtproto::client;
namespace whisper = sorvanel::whisper;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kAccount = 1001;
constexpr std::int64_t kSender = 1003;
constexpr std::int64_t kGroup = 60;
constexpr const char* kModel = "tiny";
constexpr std::size_t kKinds = 4;  // kinds of run in a round

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stages {
  double arrival = 0;  // pushed by the data centre -> handed out by next_update
  double download = 0;
  double conversion = 0;
  double model_fetch = 0;
  double recognition = 0;
  double send = 0;
  double handler = 0;  // handle_message as a whole (the end-to-end run only)
};

class Scene {
 public:
  Scene(asio::io_context& io, const std::filesystem::path& dir) : telegram_(io.get_executor()) {
    telegram_.add_user({kAccount, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
    telegram_.add_user({kSender, 0, "Carol", "", "carol", "+300", 2, std::nullopt, std::nullopt});
    telegram_.add_group({kGroup, 0, "Supergroup", true, true});
    telegram_.add_message(kAccount, group(), kSender, "earlier");
    telegram_.start();
    const auto& media = sorvanel::testing::media_fixtures();
    std::ifstream in(media.video_mp4, std::ios::binary);
    video_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::create_directories(dir / "data" / "cache");
    std::ofstream(dir / "data" / "sorvanel.json")
        << sorvanel::to_json(sorvanel::AppData{1, "hash", {kGroup}, kModel});
  }
  void stop() { telegram_.stop(); }

  static fake_dc::FakePeer group() { return {fake_dc::FakeChatKind::channel, kGroup}; }

  lib::ClientConfig config() { return telegram_.client_config(); }

  // A new MP4 message from the other member, pushed as an update; returns it as the handlers
  // see it and how long it took to arrive.
  asio::awaitable<handlers::Message> arrive(handlers::Messenger& messenger, Stages& stages) {
    fake_dc::FakeFile file;
    file.id = next_file_id_++;
    file.dc = 2;
    file.mime_type = "video/mp4";
    file.file_name = "clip.mp4";
    file.video = true;
    file.content = fake_dc::Bytes(video_.begin(), video_.end());
    telegram_.add_file(file);
    const std::int32_t id = telegram_.add_message(kAccount, group(), kSender, "", file.id);
    const auto start = Clock::now();
    telegram_.push_message(kAccount, id);
    for (;;) {
      std::optional<handlers::Message> message = co_await messenger.next_update();
      if (message && message->id == id) {
        stages.arrival = ms_since(start);
        co_return *message;
      }
    }
  }

  // The text of the last posted message; throws when nothing was posted since `before`.
  std::string posted_since(std::size_t before) const {
    if (telegram_.sent().size() <= before) throw std::runtime_error("no transcript was posted");
    return telegram_.sent().back().text;
  }
  std::size_t posted_count() const { return telegram_.sent().size(); }

 private:
  fake_dc::FakeTelegram telegram_;
  std::string video_;
  std::int64_t next_file_id_ = 700;
};

// The handler's own path: handle_message with the program's transcription service.
asio::awaitable<Stages> run_handler(Scene& scene, handlers::Messenger& messenger,
                                    sorvanel::Database& db, const handlers::Services& services) {
  Stages stages;
  const handlers::Message message = co_await scene.arrive(messenger, stages);
  const std::size_t before = scene.posted_count();
  const auto start = Clock::now();
  co_await handlers::message_handler::handle_message(messenger, message, db, services);
  stages.handler = ms_since(start);
  const std::string posted = scene.posted_since(before);
  if (posted.find(sorvanel::testing::model_transcript) == std::string::npos) {
    throw std::runtime_error("unexpected transcript: " + posted);
  }
  co_return stages;
}

// The same steps called one at a time (blocking ones on the event loop's thread, which is
// idle meanwhile).
asio::awaitable<Stages> run_stages(Scene& scene, handlers::Messenger& messenger,
                                   const handlers::Services& services,
                                   const whisper::ModelSource& source) {
  Stages stages;
  const handlers::Message message = co_await scene.arrive(messenger, stages);
  auto start = Clock::now();
  const handlers::Media video = *handlers::get_message_video(message);
  const handlers::CachedMedia cached =
      co_await handlers::download_media(video, messenger, message.chat.id, message.id, services);
  const std::filesystem::path& path = cached.path;
  stages.download = ms_since(start);

  start = Clock::now();
  const std::string wav_path = whisper::convert_audio(path.string());
  stages.conversion = ms_since(start);

  start = Clock::now();
  whisper::LoadedModel model = whisper::fetch_model(whisper::model_string_to_type(kModel), source);
  stages.model_fetch = ms_since(start);

  start = Clock::now();
  const std::string text =
      whisper::transcript_text(whisper::recognise_wav_file(*model, wav_path, {}).transcript);
  stages.recognition = ms_since(start);

  start = Clock::now();
  const std::optional<std::int32_t> reply_to = message.reply_to_id;
  co_await messenger.send_message(message.chat, text, reply_to);
  stages.send = ms_since(start);
  co_return stages;
}

struct Row {
  std::string run;
  Stages stages;
};

double total(const Stages& s) {
  return s.arrival + s.download + s.conversion + s.model_fetch + s.recognition + s.send + s.handler;
}

void print_row(const std::string& run, const Stages& s) {
  // The handler's runs have no breakdown; the stage runs have no handler figure.
  auto cell = [](double value, bool shown) {
    char text[32] = "-";
    if (shown) std::snprintf(text, sizeof text, "%.1f", value);
    return std::string(text);
  };
  const bool stages = s.handler == 0;
  std::printf("%-36s %8.1f %9s %8s %8s %9s %6s %8s %9.1f\n", run.c_str(), s.arrival,
              cell(s.download, stages).c_str(), cell(s.conversion, stages).c_str(),
              cell(s.model_fetch, stages).c_str(), cell(s.recognition, stages).c_str(),
              cell(s.send, stages).c_str(), cell(s.handler, !stages).c_str(), total(s));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Every run, then the median of each figure per kind of run (the rows repeat every `kinds`).
void print(const std::vector<Row>& rows, std::size_t kinds) {
  std::printf("\n%-36s %8s %9s %8s %8s %9s %6s %8s %9s\n", "run (ms)", "arrival", "download",
              "convert", "model", "recognise", "send", "handler", "total");
  for (const Row& row : rows) print_row(row.run, row.stages);
  std::printf("\nmedians\n");
  for (std::size_t kind = 0; kind < kinds && kind < rows.size(); ++kind) {
    std::vector<double> figures[7];
    for (std::size_t i = kind; i < rows.size(); i += kinds) {
      const Stages& s = rows[i].stages;
      const double values[7] = {s.arrival,     s.download, s.conversion, s.model_fetch,
                                s.recognition, s.send,     s.handler};
      for (int f = 0; f < 7; ++f) figures[f].push_back(values[f]);
    }
    const Stages m{median(figures[0]), median(figures[1]), median(figures[2]), median(figures[3]),
                   median(figures[4]), median(figures[5]), median(figures[6])};
    const std::string& run = rows[kind].run;
    print_row(run.substr(0, run.rfind(" #")), m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  sorvanel::testing::media_fixtures();  // made before any timing
  sorvanel::testing::HttpServer server;
  {
    std::ifstream in(sorvanel::testing::media_fixtures().model, std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server.serve("/models/ggml-tiny.bin", sorvanel::testing::HttpReply::text(model));
  }
  sorvanel::testing::TempDir dir;
  const whisper::ModelSource fetched{server.url("/models/"), std::nullopt,
                                     sorvanel::testing::model_pins()};
  const whisper::ModelSource kept{server.url("/models/"), dir.path() / "models",
                                  sorvanel::testing::model_pins()};
  std::filesystem::create_directories(*kept.keep_dir);
  // The folder holds the model before the runs, as it does after the first transcription.
  whisper::fetch_model(whisper::model_string_to_type(kModel), kept);

  asio::io_context io(1);
  Scene scene(io, dir.path());
  sorvanel::FirstRunSources none{
      [](const char*) { return std::optional<std::string>(); },
      [](std::string_view, bool) -> std::string { throw std::runtime_error("no questions"); },
      {}};
  sorvanel::Database db = sorvanel::Database::new_(dir.path() / "data", none);

  handlers::Services base;
  base.cache_dir = dir.path() / "data" / "cache";
  auto with_source = [&](whisper::ModelSource source) {
    handlers::Services services = base;
    services.transcribe_media = [source](std::filesystem::path path, std::string model,
                                         std::string language,
                                         handlers::Services::TranscriptionProgress progress,
                                         handlers::Services::LocalTurn) {
      return whisper::transcribe_media(path.string(), std::move(model), std::move(language),
                                       {.models = source}, std::move(progress));
    };
    return services;
  };
  const handlers::Services services_fetched = with_source(fetched);
  const handlers::Services services_kept = with_source(kept);

  std::vector<Row> rows;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        lib::Client client = co_await lib::Client::connect(scene.config());
        lib::LoginToken token = co_await client.request_login_code("+100");
        co_await client.sign_in(token, "12345");
        lib::DialogIterator dialogs = client.iter_dialogs();
        for (;;) {  // GCC 12: no co_await in a loop condition
          std::optional<lib::Dialog> dialog = co_await dialogs.next();
          if (!dialog) break;
        }
        handlers::ClientMessenger messenger(client);
        // Every value a co_await expression uses is named: GCC 12 destroys temporaries of such
        // expressions twice.
        for (int round = 1; round <= rounds; ++round) {
          const std::string n = " #" + std::to_string(round);
          Stages stages = co_await run_stages(scene, messenger, base, fetched);
          rows.push_back({"stages, model fetched" + n, stages});
          stages = co_await run_stages(scene, messenger, base, kept);
          rows.push_back({"stages, model folder set" + n, stages});
          stages = co_await run_handler(scene, messenger, db, services_fetched);
          rows.push_back({"handle_message, model fetched" + n, stages});
          stages = co_await run_handler(scene, messenger, db, services_kept);
          rows.push_back({"handle_message, model folder set" + n, stages});
        }
      }(),
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  io.run_for(std::chrono::seconds(60 + 60 * rounds));  // bounded: a stuck run still ends
  scene.stop();
  io.restart();
  io.run_for(300ms);
  sorvanel::join_blocking_workers();

  print(rows, kKinds);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    }
    return 1;
  }
  if (rows.size() != static_cast<std::size_t>(rounds) * kKinds) {
    std::fprintf(stderr, "benchmark did not finish\n");
    return 1;
  }
  return 0;
}
