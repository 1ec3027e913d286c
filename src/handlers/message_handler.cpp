#include "handlers/message_handler.hpp"

#include <optional>
#include <vector>

#include "blocking.hpp"
#include "fabric/fabric.hpp"
#include "handlers/answer.hpp"
#include "handlers/cancellation.hpp"
#include "handlers/media.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "whisper/transcript_language.hpp"

namespace sorvanel::handlers::message_handler {
namespace {

namespace asio = boost::asio;

// The oEmbed answer is a small JSON document that is not read; anything longer is refused.
constexpr std::uint64_t max_oembed_body = 1 << 20;

const std::string log_target = logging::target::handlers;

// Whoever runs the program learns what a watched chat was not told.
void log_dropped(const Message& message, std::string_view what, const std::string& why) {
  logging::get(log_target)
      ->warn("No {} for message {} in {}({}): {}", what, message.id, message.chat.name,
             message.chat.id, why);
}

// Fabric's summary of the video at `link`, or nothing when the run was cut off: a partial
// summary is not posted. A Fabric that cannot be started is still an error.
asio::awaitable<std::string> summarise(const Message& message, const std::string& link,
                                       const Services& services) {
  std::vector<std::string> arguments{"-y", link, "-p", "extract_wisdom"};
  try {
    const Place place = co_await take_place(services, Work::fabric);
    co_return co_await services.execute_fabric_command(std::move(arguments));
  } catch (const fabric::RunCutOff& e) {
    log_dropped(message, "summary", e.what());
  }
  co_return std::string();
}

// The transcript of the message's media, or nothing when there is none to post: media over the
// limits is skipped, a failed download or transcription is logged.
asio::awaitable<std::string> transcript_of(Messenger& client, const Message& message,
                                           const Media& media, Database& db,
                                           const Services& services) {
  if (const std::optional<std::string> over = over_transcription_limit(media, services)) {
    logging::get(log_target)
        ->info("Not transcribing message {} in {}({}): {}", message.id, message.chat.name,
               message.chat.id, *over);
    co_return std::string();
  }
  // The download, the conversion and the recognition hold one place of their pool.
  Place place = co_await take_place(services, services.transcription_work);
  asio::awaitable<CachedMedia> download =
      download_media(media, client, message.chat.id, message.id, services);
  Attempt<CachedMedia> cached = co_await attempt(std::move(download));
  if (cached.failure) {
    log_dropped(message, "transcript", "Failed to download media: " + cached.error());
    co_return std::string();
  }
  // Nothing but the result is posted in other people's chats: no progress.
  asio::awaitable<whisper::MediaTranscript> transcribe =
      services.transcribe_media(cached.value->path, db.data().whisper_model,
                                db.data().transcript_language, {}, local_turn(services, place));
  whisper::MediaTranscript transcript = co_await std::move(transcribe);
  end_use(*cached.value, services);
  if (transcript.failure &&
      transcript.failure->kind == whisper::TranscriptFailure::Kind::no_speech) {
    logging::get(log_target)
        ->info("No speech in message {} in {}({})", message.id, message.chat.name, message.chat.id);
    co_return std::string();
  }
  if (transcript.failure) {
    log_dropped(message, "transcript", failure_answer(*transcript.failure));
    co_return std::string();
  }
  // Only whoever runs the program hears of it: the chat gets the transcript alone.
  if (whisper::english_despite_setting(transcript, db.data().transcript_language)) {
    logging::get(log_target)
        ->info(
            "The model {} knows only English, so the transcript of message {} in {}({}) is in "
            "English (transcript language: {})",
            db.data().whisper_model, message.id, message.chat.name, message.chat.id,
            db.data().transcript_language);
  }
  co_return std::move(transcript.text);
}

}  // namespace

namespace {

// The message's video links that are summarised: none while Fabric is off, when the message
// is what it would be without them.
std::vector<std::string> summarised_links(const Message& message, const Services& services) {
  if (!services.fabric) return {};
  return video_links(message.text);
}

// One answer to a watched message, and the name it has as a file when it is long.
struct Reply {
  std::string text;
  std::string_view file_name;
};

// Posts `reply` where the message itself replied; a long one's file replies to its first
// part.
asio::awaitable<void> post(Messenger& client, const Message& message, Reply reply,
                           const Services& services) {
  const AnswerLayout layout = lay_out_answer(reply.text, services.max_answer_messages);
  std::optional<std::int32_t> first_part;
  for (const std::string& part : layout.messages) {
    const std::int32_t sent = co_await client.send_message(message.chat, part, message.reply_to_id);
    if (!first_part) first_part = sent;
  }
  if (layout.attach_whole) {
    co_await client.send_file(message.chat, std::string(reply.file_name),
                              std::string(text_file_type), std::move(reply.text), first_part);
  }
}

}  // namespace

std::optional<std::string> work_of(const Message& message, const Services& services) {
  if (!summarised_links(message, services).empty()) return "link";
  const std::optional<Media> media = get_transcribable_media(message, services.watched_media);
  if (!media) return std::nullopt;
  switch (speech_media_kind(*media).value_or(SpeechMedia::video)) {
    case SpeechMedia::voice:
      return "voice message";
    case SpeechMedia::round:
      return "round video";
    case SpeechMedia::audio:
      return "audio file";
    case SpeechMedia::video:
      break;
  }
  return "video";
}

asio::awaitable<bool> is_youtube_video(std::string url, const Services& services) {
  http::Request request;
  request.url = oembed_request_url(services.oembed_url, url);
  request.connect_timeout = services.oembed_timeout;
  request.stall_timeout = services.oembed_timeout;
  request.total_timeout = services.oembed_timeout;
  request.max_body = max_oembed_body;
  request.accept_error_status = true;
  // A named callable: GCC 12 destroys a capturing temporary of a co_await expression twice.
  auto ask = [request](const std::atomic<bool>& cancelled) mutable {
    request.cancel = &cancelled;
    return http::get_to(request, [](std::string_view) {}).status;
  };
  auto asked = run_blocking(std::move(ask));
  const auto status = co_await attempt(std::move(asked));
  if (status.failure) co_return false;
  co_return *status.value >= 200 && *status.value <= 299;
}

asio::awaitable<void> handle_message(Messenger& client, const Message& message, Database& db,
                                     const Services& services) {
  std::vector<Reply> replies;
  const std::vector<std::string> links = summarised_links(message, services);
  // Each link is checked and summarised on its own, and answered in the order of the text.
  for (const std::string& link : links) {
    const bool video = co_await is_youtube_video(link, services);
    if (!video) {
      replies.push_back({"Invalid YouTube URL or not a video", "answer.txt"});
      continue;
    }
    std::string summary = co_await summarise(message, link, services);
    if (!summary.empty()) replies.push_back({std::move(summary), "summary.txt"});
  }
  if (links.empty()) {
    if (const std::optional<Media> media =
            get_transcribable_media(message, services.watched_media)) {
      std::string transcript = co_await transcript_of(client, message, *media, db, services);
      if (!transcript.empty()) replies.push_back({std::move(transcript), "transcript.txt"});
    }
  }
  if (replies.empty()) co_return;
  // The chat's answers keep the order of its messages.
  co_await wait_turn(services);
  for (Reply& reply : replies) {
    asio::awaitable<void> posted = post(client, message, std::move(reply), services);
    co_await std::move(posted);
  }
}

}  // namespace sorvanel::handlers::message_handler
