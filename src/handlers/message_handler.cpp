#include "handlers/message_handler.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "blocking.hpp"
#include "handlers/cancellation.hpp"
#include "fabric/fabric.hpp"
#include "handlers/media.hpp"
#include "handlers/split.hpp"
#include "http.hpp"

namespace sorvanel::handlers::message_handler {
namespace {

namespace asio = boost::asio;

constexpr std::string_view video_domain = "youtube.com";
constexpr std::string_view short_link_domain = "youtu.be";

// Transcription results that begin with this are errors.
constexpr std::string_view error_mark = "\xF0\x9F\x9A\xAB";  // U+1F6AB

// The oEmbed answer is a small JSON document that is not read; anything longer is refused.
constexpr std::uint64_t max_oembed_body = 1 << 20;

// Fabric's summary of the video, or nothing when the run was cut off: a partial summary is
// not posted. A Fabric that cannot be started is still an error.
asio::awaitable<std::string> summarise(const std::string& link, const Services& services) {
  std::vector<std::string> arguments{"-y", link, "-p", "extract_wisdom"};
  try {
    co_return co_await services.execute_fabric_command(std::move(arguments));
  } catch (const fabric::RunCutOff&) {
    // Logged where the run was stopped.
  }
  co_return std::string();
}

}  // namespace

bool mentions_video_link(std::string_view text) {
  return text.find(video_domain) != std::string_view::npos ||
         text.find(short_link_domain) != std::string_view::npos;
}

asio::awaitable<bool> is_youtube_video(std::string url, const Services& services) {
  http::Request request;
  request.url = oembed_request_url(services.oembed_url, url);
  request.connect_timeout = services.oembed_timeout;
  request.stall_timeout = services.oembed_timeout;
  request.total_timeout = services.oembed_timeout;
  request.max_body = max_oembed_body;
  request.accept_error_status = true;
  std::exception_ptr failure;
  long status = 0;
  // A named callable: GCC 12 destroys a capturing temporary of a co_await expression twice.
  auto ask = [request](const std::atomic<bool>& cancelled) mutable {
    request.cancel = &cancelled;
    return http::get_to(request, [](std::string_view) {}).status;
  };
  try {
    status = co_await run_blocking(std::move(ask));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await rethrow_if_cancelled(failure);
    co_return false;
  }
  co_return status >= 200 && status <= 299;
}

asio::awaitable<void> handle_message(Messenger& client, const Message& message, Database& db,
                                     const Services& services) {
  const std::string& text = message.text;
  std::string response;
  if (mentions_video_link(text)) {
    // The whole text is the link, words around it included.
    const bool video = co_await is_youtube_video(text, services);
    if (video) {
      response = co_await summarise(text, services);
    } else {
      response = "Invalid YouTube URL or not a video";
    }
  } else if (const std::optional<Media> media =
                 get_transcribable_media(message, services.watched_media)) {
    const std::filesystem::path path =
        co_await download_media(*media, client, message.chat.id, message.id, services);
    // Nothing but the result is posted in other people's chats: no progress.
    std::string transcript =
        co_await services.transcribe_media(path, db.data().whisper_model, {});
    if (!transcript.starts_with(error_mark)) response = std::move(transcript);
  }
  if (response.empty()) co_return;

  for (const std::string_view part : split_message(response)) {
    co_await client.send_message(message.chat, std::string(part), message.reply_to_id);
  }
}

}  // namespace sorvanel::handlers::message_handler
