#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "handlers/messenger.hpp"
#include "handlers/services.hpp"

// Other people's messages in watched chats: a video link is summarised by Fabric, an MP4
// video is transcribed, and the answer is posted into the chat.
namespace sorvanel::handlers::message_handler {

// The most video links of one message that are checked and summarised.
inline constexpr std::size_t max_video_links = 3;

// The video links in the text, in order, each once, at most max_video_links: every address on
// the video service's web domain (any of its hosts) or its short-link domain, from its
// "http://" or "https://", or from the host when written without one (then only with a path
// after it), to the first blank, without the punctuation that ends a sentence or a bracket
// after it. Domains are compared case-sensitively. A text that only names a domain ("youtube.com
// is slow today") has none.
std::vector<std::string> video_links(std::string_view text);

// The address that the oEmbed check requests: `prefix` + `url`, made into a valid URL the way
// a browser's URL parser does it (blanks at the ends and tabs and line feeds dropped, the
// fragment left out, characters that may not stand in a path or query percent-encoded).
std::string oembed_request_url(std::string_view prefix, std::string_view url);

// Asks the oEmbed endpoint about `url`: true for a success status (200-299), false for any
// other status or failure. The request is bounded by services.oembed_timeout.
boost::asio::awaitable<bool> is_youtube_video(std::string url, const Services& services);

// What handle_message does with the message, as the list of jobs names it: "link", "video",
// "voice message", "round video" or "audio file"; nothing when it leaves the message alone.
std::optional<std::string> work_of(const Message& message, const Services& services);

// Handles one message of a watched chat. Throws when a Fabric run cannot be started or a
// send fails (Refusal when Telegram refuses it). Failed downloads, transcription errors and
// summaries cut off at Fabric's limits are not posted but logged at Warn; media over the
// transcription limits is skipped with an Info line, without a download.
boost::asio::awaitable<void> handle_message(Messenger& client, const Message& message, Database& db,
                                            const Services& services);

}  // namespace sorvanel::handlers::message_handler
