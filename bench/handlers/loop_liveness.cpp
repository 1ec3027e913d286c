// How late a 100 ms timer on the event loop fires while one MP4 is transcribed: once with
// transcribe_media (conversion, model fetch and recognition on worker threads, awaited), once
// with the same blocking steps called on the event loop's thread, as a program without worker
// threads would. The media and the tiny model are made by the whisper tests' fixtures; the
// model is served by a local HTTP server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "blocking.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "whisper/audio_conversion.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/media_transcription.hpp"

namespace asio = boost::asio;
namespace whisper = sorvanel::whisper;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  double total_ms = 0;
  double worst_lateness_ms = 0;
  int ticks = 0;
};

// Runs `work` on a fresh event loop beside a 100 ms ticker and reports the ticker's worst
// lateness.
Figures measure(const std::function<asio::awaitable<void>()>& work) {
  asio::io_context io(1);
  Figures figures;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto due = Clock::now() + 100ms;
        while (!done) {
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
          const double late = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
          if (late > figures.worst_lateness_ms) figures.worst_lateness_ms = late;
          ++figures.ticks;
          due += 100ms;
        }
      },
      asio::detached);
  const auto start = Clock::now();
  asio::co_spawn(io, work(), [&](std::exception_ptr e) {
    figures.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return figures;
}

int main() {
  const auto& media = sorvanel::testing::media_fixtures();
  sorvanel::testing::HttpServer server;
  server.serve("/models/ggml-tiny.bin",
               sorvanel::testing::HttpReply::text(sorvanel::testing::read_file(media.model)));
  const whisper::ModelSource source{server.url("/models/"), std::nullopt,
                                    sorvanel::testing::model_pins()};
  sorvanel::testing::TempDir dir;

  std::printf("%-34s %10s %16s %6s\n", "run", "total ms", "worst late ms", "ticks");
  for (int round = 1; round <= 3; ++round) {
    // A fresh copy each time: the WAV file lands beside the media.
    const auto ours_path = dir.path() / ("ours-" + std::to_string(round) + ".mp4");
    const auto peer_path = dir.path() / ("peer-" + std::to_string(round) + ".mp4");
    std::filesystem::copy_file(media.video_mp4, ours_path);
    std::filesystem::copy_file(media.video_mp4, peer_path);

    const Figures ours = measure([&]() -> asio::awaitable<void> {
      co_await whisper::transcribe_media(ours_path.string(), "tiny", "english", {.models = source});
    });
    const Figures peer = measure([&]() -> asio::awaitable<void> {
      const std::string wav = whisper::convert_audio(peer_path.string());
      auto model = whisper::fetch_model(whisper::model_string_to_type("tiny"), source);
      whisper::recognise_wav_file(*model, wav, {.token_timestamps = false});
      co_return;
    });
    std::printf("%-34s %10.1f %16.1f %6d\n", "awaited on workers (ours)", ours.total_ms,
                ours.worst_lateness_ms, ours.ticks);
    std::printf("%-34s %10.1f %16.1f %6d\n", "blocking the loop thread (peer)", peer.total_ms,
                peer.worst_lateness_ms, peer.ticks);
  }
  sorvanel::join_blocking_workers();
  return 0;
}
