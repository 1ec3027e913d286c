#include "handlers/media.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "handlers/cancellation.hpp"
#include "logging.hpp"
#include "mtproto/base/error.hpp"

namespace sorvanel::handlers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string log_target = logging::target::handlers;

// A file being downloaded: removed again unless it was moved into place.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// The download has ended, so the file holds all it will: it must have the declared size
// (0: none declared).
void check_size(const fs::path& file, std::uint64_t expected) {
  if (expected == 0) return;
  std::error_code ec;
  const std::uint64_t current = fs::file_size(file, ec);
  if (ec)
    throw DownloadFailed("cannot read the size of \"" + file.string() + "\": " + ec.message());
  logging::get(log_target)
      ->info("Waiting for file to download... {} / {} bytes", current, expected);
  if (current != expected) {
    throw DownloadFailed("the file has " + std::to_string(current) + " bytes, " +
                         std::to_string(expected) + " declared");
  }
}

// Downloads the media beside `path` and moves it there only when it is complete, so that the
// cache never serves a partial file; throws when it is not delivered whole.
asio::awaitable<void> fetch(const Media& media, Messenger& client, const fs::path& path,
                            Messenger::DownloadProgress progress) {
  PartialFile partial(path.string() + ".part");
  co_await client.download_to_file(media, partial.path(), std::move(progress));
  const std::int64_t declared = media.size();
  check_size(partial.path(), declared > 0 ? static_cast<std::uint64_t>(declared) : 0);
  std::error_code ec;
  fs::rename(partial.path(), path, ec);
  if (ec) throw DownloadFailed("cannot move it to \"" + path.string() + "\": " + ec.message());
  partial.keep();
}

// Minutes and MB of the limits' texts, rounded up so that "over the limit" holds.
std::int64_t whole_units_up(double amount, double unit) {
  return static_cast<std::int64_t>(std::ceil(amount / unit));
}

}  // namespace

bool has_video(const Message& message) {
  return get_message_video(message).has_value();
}

std::optional<Media> get_message_video(const Message& message) {
  if (!message.media || message.media->kind != MediaKind::document) return std::nullopt;
  if (get_file_extension(*message.media) != ".mp4") return std::nullopt;
  return message.media;
}

std::optional<SpeechMedia> speech_media_kind(const Media& media) {
  if (media.kind != MediaKind::document || !media.document) return std::nullopt;
  const mtproto::client::Document& document = *media.document;
  if (document.voice) return SpeechMedia::voice;
  if (document.video && document.video->round) return SpeechMedia::round;
  if (get_file_extension(media) == ".mp4") return SpeechMedia::video;
  if (document.audio_duration ||
      (document.mime_type && document.mime_type->starts_with("audio/"))) {
    return SpeechMedia::audio;
  }
  return std::nullopt;
}

std::optional<Media> get_transcribable_media(const Message& message,
                                             const TranscribedMedia& wanted) {
  if (!message.media) return std::nullopt;
  const std::optional<SpeechMedia> kind = speech_media_kind(*message.media);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case SpeechMedia::voice:
      return wanted.voice ? message.media : std::nullopt;
    case SpeechMedia::round:
      // A round video is an MP4 document too: `video` alone keeps taking every MP4.
      return wanted.round || (wanted.video && get_message_video(message)) ? message.media
                                                                          : std::nullopt;
    case SpeechMedia::video:
      return wanted.video ? message.media : std::nullopt;
    case SpeechMedia::audio:
      return wanted.audio ? message.media : std::nullopt;
  }
  return std::nullopt;
}

fs::path cache_path(const fs::path& cache_dir, std::int64_t chat_id, std::int32_t message_id,
                    std::string_view extension) {
  return cache_dir / ("message-" + std::to_string(chat_id) + "-" + std::to_string(message_id) +
                      std::string(extension));
}

std::optional<std::string> over_transcription_limit(const Media& media, const Services& services) {
  double seconds = 0;
  if (media.document) {
    if (media.document->video) seconds = media.document->video->duration;
    seconds = std::max(seconds, media.document->audio_duration.value_or(0));
  }
  if (seconds > static_cast<double>(services.transcribe_max_minutes) * 60) {
    return "the media lasts " + std::to_string(whole_units_up(seconds, 60)) +
           " minutes, over the limit of " + std::to_string(services.transcribe_max_minutes) +
           " minutes (SORVANEL_TRANSCRIBE_MAX_MINUTES)";
  }
  constexpr double mb = 1 << 20;
  const std::int64_t size = media.size();
  if (size > services.transcribe_max_mb * (std::int64_t{1} << 20)) {
    return "the media has " + std::to_string(whole_units_up(static_cast<double>(size), mb)) +
           " MB, over the limit of " + std::to_string(services.transcribe_max_mb) +
           " MB (SORVANEL_TRANSCRIBE_MAX_MB)";
  }
  return std::nullopt;
}

asio::awaitable<CachedMedia> download_media(Media media, Messenger& client, std::int64_t chat_id,
                                            std::int32_t message_id, const Services& services,
                                            Messenger::DownloadProgress progress) {
  auto log = logging::get(log_target);
  CachedMedia cached;
  cached.path = cache_path(services.cache_dir, chat_id, message_id, get_file_extension(media));
  const fs::path& path = cached.path;
  cached.lease = services.cache_uses.hold(path);

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && fs::exists(status)) {
    log->debug("Media exists {}", path.string());
    touch(path);
    co_return cached;
  }

  const std::optional<mtproto::client::FileLocation> location = media.file_location();
  std::optional<std::string> problem;
  if (!location) {
    problem = "the media of message " + std::to_string(message_id) + " in chat " +
              std::to_string(chat_id) + " has no file to download";
  } else {
    asio::awaitable<void> fetched = fetch(media, client, path, std::move(progress));
    const Attempt<void> done = co_await attempt(std::move(fetched));
    if (done.failure) problem = done.error();
  }
  if (problem) {
    log->error("Download of media to \"{}\" failed: {}", path.string(), *problem);
    log->error("Failed to download media");
    throw DownloadFailed(*problem);
  }
  log->info("Downloaded {} of media to {}", location->debug(), path.string());
  trim_cache(services.cache_dir, services.cache_max_bytes, services.cache_uses);
  co_return cached;
}

void end_use(CachedMedia& media, const Services& services) {
  media.lease = CacheUses::Lease();
  trim_cache(services.cache_dir, services.cache_max_bytes, services.cache_uses);
}

std::string failure_answer(const whisper::TranscriptFailure& failure) {
  using Kind = whisper::TranscriptFailure::Kind;
  switch (failure.kind) {
    case Kind::over_limit:
      return "🚫 Not transcribed: " + failure.detail;
    case Kind::download:
      return "🚫 Failed to download media: " + failure.detail;
    case Kind::conversion:
      return "🚫 Error converting audio: " + failure.detail;
    case Kind::transcription:
      return "🚫 Transcription error: " + failure.detail;
    case Kind::no_speech:
      return "🚫 No speech found";
  }
  return "🚫 " + failure.detail;
}

}  // namespace sorvanel::handlers
