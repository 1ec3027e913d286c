#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "handlers/media_cache.hpp"
#include "mtproto/client/message.hpp"
#include "settings.hpp"
#include "whisper/media_transcript.hpp"

// The work the handlers hand off (Fabric runs, transcription) and the settings they read.
// main() fills it with the real modules; every operation is awaited without blocking the
// event loop and stops its work when the awaiting coroutine is cancelled.
namespace sorvanel::handlers {

struct Services {
  // Runs `fabric` with these arguments and returns its standard output; throws when the
  // executable cannot be obtained or started.
  std::function<boost::asio::awaitable<std::string>(std::vector<std::string>)>
      execute_fabric_command;
  std::function<boost::asio::awaitable<std::string>()> patterns;
  std::function<boost::asio::awaitable<std::string>()> models;
  std::function<boost::asio::awaitable<std::string>(std::string)> change_default_model;

  // Hears the share of the audio recognised so far (0-100), from another thread.
  using TranscriptionProgress = std::function<void(int percent)>;
  // The transcript of the media file at `path` with the named model, in the language that the
  // transcript language setting asks for, or an error text that begins with "🚫"; never throws
  // but for a cancellation. `progress` may be empty.
  std::function<boost::asio::awaitable<whisper::MediaTranscript>(
      std::filesystem::path path, std::string model, std::string language,
      TranscriptionProgress progress)>
      transcribe_media;

  // What watched chats get transcripts of.
  TranscribedMedia watched_media;
  // Media declaring a longer duration or a larger size is not downloaded for a transcription.
  std::int64_t transcribe_max_minutes = 120;
  std::int64_t transcribe_max_mb = 1024;
  // An answer that would take more messages goes as its first part and a text file.
  std::size_t max_answer_messages = 4;
  // The user's commands are logged with their text (SORVANEL_LOG_CONTENT); off: with sizes.
  bool log_content = true;
  // How often at most a transcription command's message shows its progress.
  std::chrono::milliseconds progress_interval{5'000};

  // What "/jobs" and "/cancel" answer, from whoever runs the jobs: the list of the jobs, and
  // what the cancel command `command` (a reply to a job's message, or no reply) stopped.
  // Unset, the command answers nothing.
  std::function<std::string()> list_jobs;
  std::function<std::string(const mtproto::client::Message& command)> cancel_jobs;

  // oEmbed endpoint prefix; the video address is appended.
  std::string oembed_url = "https://www.youtube.com/oembed?url=";
  std::chrono::seconds oembed_timeout{15};

  // The media cache, its bound (0: none), the entries the running handlers use, and how long a
  // download may sit without growing.
  std::filesystem::path cache_dir = "./data/cache";
  std::uint64_t cache_max_bytes = std::uint64_t{2048} << 20;
  CacheUses cache_uses;
  std::chrono::milliseconds download_stall_limit{30'000};
  std::chrono::milliseconds download_poll{1'000};
};

// The real modules: Fabric and whisper.cpp with the addresses and limits of `settings`.
Services make_services(const Settings& settings);

}  // namespace sorvanel::handlers
