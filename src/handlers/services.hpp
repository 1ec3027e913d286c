#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handlers/media_cache.hpp"
#include "handlers/messenger.hpp"
#include "settings.hpp"
#include "whisper/media_transcript.hpp"

// The work the handlers hand off (Fabric runs, transcription) and the settings they read.
// main() fills it with the real modules; every operation is awaited without blocking the
// event loop and stops its work when the awaiting coroutine is cancelled.
namespace sorvanel::handlers {

// The kinds of heavy work, each with its own pool of places: the download, conversion and
// recognition of media, the runs of Fabric, and the transcriptions whose speech a recognition
// server recognises (their download and conversion included).
enum class Work { recognition, fabric, remote_recognition };

// A place in a pool of work, held while it lives.
using Place = std::shared_ptr<void>;

// How a job's work meets the other jobs. Outside a job (start-up, tests) every hook is empty:
// nothing waits.
struct JobHooks {
  // Waits for a place in the pool of `work`.
  std::function<boost::asio::awaitable<Place>(Work work)> take_place;
  // Waits until the answers of the chat's earlier messages are posted. Called holding no
  // place.
  std::function<boost::asio::awaitable<void>()> wait_turn;
  // What the job is doing now, as /jobs shows it.
  std::function<void(const std::string& state)> progress;
};

struct Services {
  // SORVANEL_FABRIC: off, the Fabric commands say so and watched chats' video links are left
  // alone; the operations below are then never called.
  bool fabric = true;
  // Runs `fabric` with these arguments and returns its standard output; throws when the
  // executable cannot be obtained or started.
  std::function<boost::asio::awaitable<std::string>(std::vector<std::string>)>
      execute_fabric_command;
  std::function<boost::asio::awaitable<std::string>()> patterns;
  std::function<boost::asio::awaitable<std::string>()> models;
  std::function<boost::asio::awaitable<std::string>(std::string)> change_default_model;

  // Hears the share of the audio recognised so far (0-100), from another thread.
  using TranscriptionProgress = std::function<void(int percent)>;
  // Awaited before a transcription that the recognition server failed is recognised on this
  // machine (see local_turn()).
  using LocalTurn = std::function<boost::asio::awaitable<void>()>;
  // The transcript of the media file at `path` with the named model, in the language that the
  // transcript language setting asks for, or its failure; never throws but for a cancellation.
  // `progress` and `local_turn` may be empty.
  std::function<boost::asio::awaitable<whisper::MediaTranscript>(
      std::filesystem::path path, std::string model, std::string language,
      TranscriptionProgress progress, LocalTurn local_turn)>
      transcribe_media;
  // The pool whose place a transcription holds from its download to its transcript:
  // remote_recognition while a recognition server is set, so that its jobs never wait for
  // this machine's recognitions.
  Work transcription_work = Work::recognition;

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

  // oEmbed endpoint prefix; the video address is appended.
  std::string oembed_url = "https://www.youtube.com/oembed?url=";
  std::chrono::seconds oembed_timeout{15};

  // The media cache, its bound (0: none) and the entries the running handlers use.
  std::filesystem::path cache_dir = "./data/cache";
  std::uint64_t cache_max_bytes = std::uint64_t{2048} << 20;
  CacheUses cache_uses;

  // The hooks of the job this copy of the services belongs to.
  JobHooks job;

  // The run's jobs, one line each ("No jobs" without any), and the cancelling of the job that
  // the command message replies to, or of all of them; its answer. Empty outside the update
  // loop.
  std::function<std::string()> list_jobs;
  std::function<std::string(const Message& command)> cancel_jobs;
};

// A place in the pool of `work` for the job of `services`; none outside a job.
boost::asio::awaitable<Place> take_place(const Services& services, Work work);
// Waits for the job's turn to post; returns at once outside a job.
boost::asio::awaitable<void> wait_turn(const Services& services);

// What a transcription holding `place` (of services.transcription_work) awaits before it falls
// back to this machine's recogniser: the place goes, one of the local recognition pool comes.
// `place` and `services` must outlive the transcription.
Services::LocalTurn local_turn(const Services& services, Place& place);

// The real modules: Fabric and whisper.cpp with the addresses and limits of `settings`.
Services make_services(const Settings& settings);

}  // namespace sorvanel::handlers
