#include "handlers/message_handler.hpp"

#include <gtest/gtest.h>

#include "fabric/fabric.hpp"
#include "support/http_server.hpp"
#include "unit/handler_fixture.hpp"

namespace sorvanel::handlers::message_handler {
namespace {

using testing::document;
using testing::FakeFile;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::Posted;
using testing::run;
using testing::ScriptedMessenger;
using testing::TempDir;
using testing::text_message;

TEST(VideoLink, TheLinksOfTheTwoDomainsToTheirFirstBlank) {
  using Links = std::vector<std::string>;
  const std::pair<const char*, Links> cases[] = {
      {"https://www.youtube.com/watch?v=abc", {"https://www.youtube.com/watch?v=abc"}},
      {"https://youtu.be/abc", {"https://youtu.be/abc"}},
      {"look https://youtu.be/abc", {"https://youtu.be/abc"}},
      {"look:https://youtu.be/abc?t=5 now", {"https://youtu.be/abc?t=5"}},
      {"(see https://m.youtube.com/watch?v=x).", {"https://m.youtube.com/watch?v=x"}},
      {"Http://youtube.com/shorts/x, ok?", {"Http://youtube.com/shorts/x"}},
      {"this: youtube.com/x please", {"youtube.com/x"}},
      {"\"youtu.be/x\"\nand\twww.youtube.com/watch?v=y",
       {"youtu.be/x", "www.youtube.com/watch?v=y"}},
      // A link found and to be refused by the check is still a link.
      {"https://youtube.com", {"https://youtube.com"}},
      // The same link twice is checked once; a fourth is left out.
      {"https://youtu.be/a https://youtu.be/b https://youtu.be/a https://youtu.be/c "
       "https://youtu.be/d",
       {"https://youtu.be/a", "https://youtu.be/b", "https://youtu.be/c"}},
      // Mentions of the domains, other hosts and the domains in capitals are no links.
      {"youtube.com is slow today", {}},
      {"I left youtu.be, youtube.com.", {}},
      {"https://notyoutube.com/x https://youtube.com.evil.example/x https://vimeo.com/1", {}},
      {"https://example.com/?u=https://youtu.be/x", {}},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=abc https://YouTu.be/abc", {}},
      {"", {}},
  };
  for (const auto& [text, links] : cases) EXPECT_EQ(video_links(text), links) << text;
}

TEST(VideoLink, RequestAddressIsEncodedLikeABrowserWould) {
  const std::string prefix = "https://www.youtube.com/oembed?url=";
  const std::pair<const char*, const char*> cases[] = {
      {"https://youtu.be/abc?t=1&x=y", "https://youtu.be/abc?t=1&x=y"},
      {"look https://youtu.be/abc now", "look%20https://youtu.be/abc%20now"},
      {" https://youtu.be/abc \n", "%20https://youtu.be/abc"},
      {"https://youtu.be/a\tb\nc", "https://youtu.be/abc"},
      {"https://youtu.be/abc#t=5", "https://youtu.be/abc"},
      {"\"<it's>\"", "%22%3Cit%27s%3E%22"},
      {"caf\xC3\xA9 youtu.be/x", "caf%C3%A9%20youtu.be/x"},
      {"100%", "100%"},
  };
  for (const auto& [url, query] : cases) {
    EXPECT_EQ(oembed_request_url(prefix, url), prefix + query) << url;
  }
  EXPECT_EQ(oembed_request_url("http://host/o em{b}?u=", "x"), "http://host/o%20em%7Bb%7D?u=x");
}

class OEmbed : public ::testing::Test {
 protected:
  OEmbed() {
    server_.on("/oembed", [](const HttpRequest& request) {
      if (request.query == "url=https://youtu.be/real") return HttpReply::json("{}");
      if (request.query == "url=https://youtu.be/slow") {
        HttpReply reply = HttpReply::json("{}");
        reply.delay = std::chrono::milliseconds(1500);
        return reply;
      }
      return HttpReply::text("Not Found", 404);
    });
    services_.oembed_url = server_.url("/oembed?url=");
    services_.oembed_timeout = std::chrono::seconds(1);
  }
  bool check(const std::string& url) { return run(is_youtube_video(url, services_)); }

  HttpServer server_;
  Services services_;
};

TEST_F(OEmbed, OnlyASuccessStatusIsAVideo) {
  EXPECT_TRUE(check("https://youtu.be/real"));
  EXPECT_FALSE(check("https://youtu.be/channel"));
  EXPECT_FALSE(check("see https://youtu.be/real"));
  EXPECT_EQ(server_.requests().back().query, "url=see%20https://youtu.be/real");
  EXPECT_FALSE(check("https://youtu.be/slow"));  // over the time limit
  services_.oembed_url = "http://127.0.0.1:1/oembed?url=";
  EXPECT_FALSE(check("https://youtu.be/real"));  // nobody listening
}

// The watched-chat handler with Fabric and the transcription standing in.
class WatchedChat : public OEmbed {
 protected:
  WatchedChat() : db_(testing::make_database(dir_.path(), {-5}, "tiny")) {
    services_.cache_dir = dir_.path() / "cache";
    services_.execute_fabric_command =
        [this](std::vector<std::string> args) -> boost::asio::awaitable<std::string> {
      fabric_calls_.push_back(args);
      co_return fabric_output_;
    };
    services_.transcribe_media =
        [this](std::filesystem::path path, std::string model, std::string language,
               Services::TranscriptionProgress,
               Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
      transcribed_.push_back(path.filename().string() + " with " + model + " in " + language);
      whisper::MediaTranscript transcript =
          failure_ ? whisper::failed_transcript(*failure_) : whisper::only_text(transcript_);
      transcript.english_only_model = english_only_;
      co_return transcript;
    };
  }
  void handle(const Message& message) { run(handle_message(client_, message, db_, services_)); }

  TempDir dir_;
  Database db_;
  ScriptedMessenger client_;
  std::vector<std::vector<std::string>> fabric_calls_;
  std::string fabric_output_ = "IDEAS: many";
  std::vector<std::string> transcribed_;
  std::string transcript_ = "hello there";
  std::optional<whisper::TranscriptFailure> failure_;
  bool english_only_ = false;
};

TEST_F(WatchedChat, VideoLinksGoToFabricOrAreRefused) {
  handle(text_message(5, 10, "https://youtu.be/real"));
  Message invalid = text_message(5, 11, "watch https://youtu.be/channel");
  invalid.reply_to_id = 3;
  handle(invalid);
  handle(text_message(5, 12, "HTTPS://YOUTU.BE/REAL"));      // not a link: nothing
  handle(text_message(5, 13, "youtube.com is slow today"));  // no link: nothing, not checked

  const std::vector<std::vector<std::string>> fabric = {
      {"-y", "https://youtu.be/real", "-p", "extract_wisdom"}};
  EXPECT_EQ(fabric_calls_, fabric);
  const std::vector<Posted> posted = {
      {Posted::Send, 5, 0, "IDEAS: many"},
      {Posted::Send, 5, 3, "Invalid YouTube URL or not a video"},
  };
  EXPECT_EQ(client_.posted, posted);
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Each link of a message is checked and answered on its own, in the order of the text.
TEST_F(WatchedChat, EveryLinkOfAMessageIsAnswered) {
  Message message = text_message(5, 10,
                                 "first https://youtu.be/real, then https://youtu.be/channel and "
                                 "(https://www.youtube.com/watch?v=x)");
  message.reply_to_id = 4;
  EXPECT_EQ(work_of(message, services_), "link");
  handle(message);
  EXPECT_EQ(fabric_calls_, (std::vector<std::vector<std::string>>{
                               {"-y", "https://youtu.be/real", "-p", "extract_wisdom"}}));
  EXPECT_EQ(client_.posted, (std::vector<Posted>{
                                {Posted::Send, 5, 4, "IDEAS: many"},
                                {Posted::Send, 5, 4, "Invalid YouTube URL or not a video"},
                                {Posted::Send, 5, 4, "Invalid YouTube URL or not a video"},
                            }));
  std::vector<std::string> asked;
  for (const HttpRequest& request : server_.requests()) asked.push_back(request.query);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"url=https://youtu.be/real", "url=https://youtu.be/channel",
                                      "url=https://www.youtube.com/watch?v=x"}));
  // A text that only names the domains is no work at all.
  EXPECT_EQ(work_of(text_message(5, 11, "youtube.com is slow today"), services_), std::nullopt);
}

TEST_F(WatchedChat, Mp4IsTranscribedAndPostedAsAReplyToWhatItRepliedTo) {
  Message video = text_message(5, 20, "");
  video.media = document("video/mp4", {"mp4 bytes"});
  video.reply_to_id = 19;
  handle(video);
  EXPECT_EQ(transcribed_, std::vector<std::string>{"message-5-20.mp4 with tiny in english"});
  EXPECT_EQ(client_.posted, (std::vector<Posted>{{Posted::Send, 5, 19, "hello there"}}));

  // Errors and empty transcripts are not posted; other media are left alone.
  client_.posted.clear();
  failure_ = {whisper::TranscriptFailure::Kind::transcription, "Failed to decode audio"};
  video.id += 1;
  handle(video);
  failure_.reset();
  transcript_ = "";
  video.id += 1;
  handle(video);
  for (const char* mime : {"audio/ogg", "image/webp"}) {
    Message other = text_message(5, 30, "caption");
    other.media = document(mime, {"x"});
    handle(other);
  }
  EXPECT_TRUE(client_.posted.empty());
  EXPECT_EQ(transcribed_.size(), 3u);

  // A caption with a video link wins over the video.
  Message captioned = video;
  captioned.text = "https://youtu.be/real";
  captioned.reply_to_id.reset();
  handle(captioned);
  EXPECT_EQ(transcribed_.size(), 3u);
  EXPECT_EQ(client_.posted, (std::vector<Posted>{{Posted::Send, 5, 0, "IDEAS: many"}}));
}

// With Fabric switched off a video link is left alone, unchecked, and a video with a link in
// its caption is transcribed like any other.
TEST_F(WatchedChat, FabricOffLeavesVideoLinksAlone) {
  services_.fabric = false;
  const Message link = text_message(5, 10, "https://youtu.be/real");
  EXPECT_EQ(work_of(link, services_), std::nullopt);
  handle(link);
  Message captioned = text_message(5, 11, "https://youtu.be/real");
  captioned.media = document("video/mp4", {"mp4 bytes"});
  EXPECT_EQ(work_of(captioned, services_), "video");
  handle(captioned);
  EXPECT_TRUE(fabric_calls_.empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(client_.posted, (std::vector<Posted>{{Posted::Send, 5, 0, "hello there"}}));
}

// Nothing of these reaches the chat; whoever runs the program reads why in the log. Media over
// a limit is not even downloaded.
TEST_F(WatchedChat, WhatIsNotPostedIsLogged) {
  services_.transcribe_max_minutes = 120;
  testing::LogCapture log("sorvanel::handlers");
  Message long_voice = text_message(5, 60, "");
  long_voice.media = document("audio/ogg", {"bytes"});
  long_voice.media->document->voice = true;
  long_voice.media->document->audio_duration = 3 * 3600;
  handle(long_voice);
  EXPECT_TRUE(client_.download_targets.empty());

  Message cut_off = text_message(5, 61, "");
  cut_off.media = document("video/mp4", {"0123456789", 4});
  handle(cut_off);

  failure_ = {whisper::TranscriptFailure::Kind::conversion, "No space left on device"};
  Message video = text_message(5, 62, "");
  video.media = document("video/mp4", {"mp4 bytes"});
  handle(video);

  services_.execute_fabric_command =
      [](std::vector<std::string>) -> boost::asio::awaitable<std::string> {
    throw fabric::RunCutOff("Fabric command stopped after the time limit of 600 s");
    co_return "";
  };
  handle(text_message(5, 63, "https://youtu.be/real"));

  EXPECT_TRUE(client_.posted.empty());
  EXPECT_EQ(transcribed_, std::vector<std::string>{"message-5-62.mp4 with tiny in english"});
  for (const char* line : {
           "INFO  [sorvanel::handlers] Not transcribing message 60 in Group 5(5): the media lasts "
           "180 minutes, over the limit of 120 minutes (SORVANEL_TRANSCRIBE_MAX_MINUTES)\n",
           "WARN  [sorvanel::handlers] No transcript for message 61 in Group 5(5): Failed to "
           "download media: connection reset by peer\n",
           "WARN  [sorvanel::handlers] No transcript for message 62 in Group 5(5): "
           "\xF0\x9F\x9A\xAB "
           "Error converting audio: No space left on device\n",
           "WARN  [sorvanel::handlers] No summary for message 63 in Group 5(5): Fabric command "
           "stopped after the time limit of 600 s\n",
       }) {
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
}

// The chat gets the transcript alone; that an English-only model ignored the language setting
// is for whoever runs the program.
TEST_F(WatchedChat, AnEnglishOnlyModelAgainstTheSettingIsAnInfoLine) {
  english_only_ = true;
  Message video = text_message(5, 70, "");
  video.media = document("video/mp4", {"mp4 bytes"});
  const std::string line =
      "INFO  [sorvanel::handlers] The model tiny knows only English, so the transcript of message "
      "70 in Group 5(5) is in English (transcript language: original)\n";
  for (const auto& [setting, logged] : {std::pair{"original", true}, std::pair{"english", false}}) {
    SCOPED_TRACE(setting);
    testing::LogCapture log("sorvanel::handlers");
    client_.posted.clear();
    db_.set_transcript_language(setting);
    handle(video);
    EXPECT_EQ(client_.posted, (std::vector<Posted>{{Posted::Send, 5, 0, "hello there"}}));
    EXPECT_EQ(log.text().find(line) != std::string::npos, logged) << log.text();
  }
  EXPECT_EQ(transcribed_, (std::vector<std::string>{"message-5-70.mp4 with tiny in original",
                                                    "message-5-70.mp4 with tiny in english"}));
}

TEST_F(WatchedChat, LongAnswersInPartsAndFailuresEndTheHandler) {
  fabric_output_.clear();
  for (int i = 0; fabric_output_.size() < 10'000; ++i) fabric_output_ += "word ";
  handle(text_message(5, 40, "https://youtu.be/real"));
  ASSERT_EQ(client_.posted.size(), 3u);

  // Beyond the limit of messages: the first part with its note, the whole summary as a file
  // that replies to it.
  services_.max_answer_messages = 2;
  client_.posted.clear();
  Message replying = text_message(5, 43, "https://youtu.be/real");
  replying.reply_to_id = 30;
  handle(replying);
  ASSERT_EQ(client_.posted.size(), 2u);
  EXPECT_EQ(client_.posted[0].kind, Posted::Send);
  EXPECT_EQ(client_.posted[0].message_id, 30);
  EXPECT_TRUE(client_.posted[0].text.ends_with("word\n… (the whole answer is attached)"));
  EXPECT_EQ(client_.posted[1], (Posted{Posted::File, 5, testing::first_posted_id, fabric_output_,
                                       "summary.txt", "text/plain"}));
  services_.max_answer_messages = 4;

  client_.posted.clear();
  client_.fail_posts_after = 1;
  EXPECT_THROW(handle(text_message(5, 41, "https://youtu.be/real")), Error);
  EXPECT_EQ(client_.posted.size(), 1u);  // the rest is not sent

  services_.execute_fabric_command =
      [](std::vector<std::string>) -> boost::asio::awaitable<std::string> {
    throw Error("fabric: cannot start");
    co_return "";
  };
  EXPECT_THROW(handle(text_message(5, 42, "https://youtu.be/real")), Error);
}

// A summary cut off at Fabric's time limit or output bound is a failed run: nothing is posted,
// and the chat's next message is handled as usual.
TEST_F(WatchedChat, ACutOffSummaryIsNotPosted) {
  const char* cut_offs[] = {
      "Fabric command stopped after the time limit of 600 s",
      "Fabric command stopped after writing more than the limit of 67108864 bytes of output",
  };
  for (const char* why : cut_offs) {
    SCOPED_TRACE(why);
    client_.posted.clear();
    services_.execute_fabric_command =
        [why](std::vector<std::string>) -> boost::asio::awaitable<std::string> {
      throw fabric::RunCutOff(why);
      co_return "IDEAS: the first half of";
    };
    EXPECT_NO_THROW(handle(text_message(5, 50, "https://youtu.be/real")));
    EXPECT_TRUE(client_.posted.empty());
    handle(text_message(5, 51, "https://youtu.be/channel"));
    EXPECT_EQ(client_.posted,
              (std::vector<Posted>{{Posted::Send, 5, 0, "Invalid YouTube URL or not a video"}}));
  }
}

}  // namespace
}  // namespace sorvanel::handlers::message_handler
