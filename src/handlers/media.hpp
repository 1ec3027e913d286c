#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "handlers/media_cache.hpp"
#include "handlers/messenger.hpp"
#include "handlers/services.hpp"
#include "whisper/media_transcript.hpp"

// Media of messages: which ones are videos, and their download into the media cache.
namespace sorvanel::handlers {

// "." + the subtype of a MIME type ("video/mp4" -> ".mp4", "application/vnd.api+json" ->
// ".vnd.api", "text/plain; charset=utf-8" -> ".plain"), lower-cased; empty when there is none
// or it does not parse as a media type.
std::string get_mime_extension(const std::optional<std::string>& mime_type);

// ".jpg" for a photo, the MIME extension for a document or sticker, ".vcf" for a contact,
// empty for everything else.
std::string get_file_extension(const Media& media);

// True when the message carries a document whose extension is ".mp4".
bool has_video(const Message& message);
std::optional<Media> get_message_video(const Message& message);

// The kinds of media that carry speech: a voice message, a round video, another document
// whose extension is ".mp4", an audio file (an audio attribute or an "audio/..." type).
enum class SpeechMedia { voice, round, video, audio };
std::optional<SpeechMedia> speech_media_kind(const Media& media);

// The message's media when it is of a kind that `wanted` names.
std::optional<Media> get_transcribable_media(const Message& message,
                                             const TranscribedMedia& wanted);

// <cache dir>/message-<chat id>-<message id><extension>. Message ids are only unique within
// a chat (in channels and supergroups), so the chat id is part of the name.
std::filesystem::path cache_path(const std::filesystem::path& cache_dir, std::int64_t chat_id,
                                 std::int32_t message_id, std::string_view extension);

// Why `media` is not transcribed, by its declared duration and size against the limits of
// `services` ("the media lasts 121 minutes, over the limit of 120 minutes
// (SORVANEL_TRANSCRIBE_MAX_MINUTES)"); nothing when it is within them.
std::optional<std::string> over_transcription_limit(const Media& media, const Services& services);

// A download that did not deliver the media; what() says why.
class DownloadFailed : public Error {
 public:
  using Error::Error;
};

// A file of the cache, kept from being removed while `lease` lives.
struct CachedMedia {
  std::filesystem::path path;
  CacheUses::Lease lease;
};

// Fetches the media of message `message_id` in chat `chat_id` into the cache unless it is
// there already (a hit marks it as used), and returns the cache file. The file only ever
// appears at the cache path complete: it is downloaded beside it under a temporary name and
// renamed when it has its declared size, which it must have once the download has ended. A
// failed, short or interrupted download leaves nothing behind ("Failed to download media" in
// the log) and throws DownloadFailed with the cause; the next request tries again. After a
// download the cache is trimmed to its bound. `progress` (may be empty) hears the bytes
// downloaded so far.
boost::asio::awaitable<CachedMedia> download_media(Media media, Messenger& client,
                                                   std::int64_t chat_id, std::int32_t message_id,
                                                   const Services& services,
                                                   Messenger::DownloadProgress progress = {});

// Ends a handler's use of a cache file (its media and WAV) and trims the cache to its bound:
// an entry kept while it was in use may go now, this one too when the others cannot make room.
void end_use(CachedMedia& media, const Services& services);

// The answer that tells the user why media got no transcript ("🚫 Error converting audio: No
// audio track found"); a watched chat's log line says it the same way.
std::string failure_answer(const whisper::TranscriptFailure& failure);

}  // namespace sorvanel::handlers
