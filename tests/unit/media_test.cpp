#include "handlers/media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "unit/handler_fixture.hpp"

namespace sorvanel::handlers {
namespace {

using testing::document;
using testing::FakeFile;
using testing::read_file;
using testing::run;
using testing::ScriptedMessenger;
using testing::TempDir;

TEST(MediaExtension, FromTheMimeSubtype) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"video/mp4", ".mp4"},
      {"audio/ogg", ".ogg"},
      {"audio/mpeg", ".mpeg"},
      {"image/webp", ".webp"},
      {"application/x-tgsticker", ".x-tgsticker"},
      {"application/vnd.api+json", ".vnd.api"},
      {"Video/MP4", ".mp4"},
      {"text/plain; charset=utf-8", ".plain"},
      {"text/plain;charset=\"utf-8\"", ".plain"},
      {std::nullopt, ""},
      // Not media types: no extension rather than a strange file name.
      {"", ""},
      {"video", ""},
      {"video/", ""},
      {"/mp4", ""},
      {"video/mp4 x", ""},
      {"video/../../x", ""},
      {"video/mp4; charset", ""},
      {"application/+json", ""},
  };
  for (const auto& [mime, extension] : cases) {
    EXPECT_EQ(get_mime_extension(mime), extension) << mime.value_or("(none)");
  }
}

TEST(MediaExtension, ByKindAndWhatCountsAsVideo) {
  auto media = [](MediaKind kind, std::optional<std::string> mime = {}) {
    Media m;
    m.kind = kind;
    if (mime) {
      m.document.emplace();
      m.document->mime_type = std::move(mime);
    }
    return m;
  };
  struct Case {
    Media media;
    const char* extension;
    bool video;
  };
  const Case cases[] = {
      {media(MediaKind::photo), ".jpg", false},
      {media(MediaKind::document, "video/mp4"), ".mp4", true},
      {media(MediaKind::document, "audio/mp4"), ".mp4", true},
      {media(MediaKind::document, "video/quicktime"), ".quicktime", false},
      {media(MediaKind::document, "audio/ogg"), ".ogg", false},
      {media(MediaKind::document), "", false},
      {media(MediaKind::sticker, "video/mp4"), ".mp4", false},
      {media(MediaKind::contact), ".vcf", false},
      {media(MediaKind::other), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_file_extension(c.media), c.extension);
    Message message;
    message.media = c.media;
    EXPECT_EQ(has_video(message), c.video) << c.extension;
    EXPECT_EQ(get_message_video(message).has_value(), c.video) << c.extension;
  }
  EXPECT_FALSE(has_video(Message{}));
}

// Which media watched chats transcribe, by the kinds the setting names.
TEST(MediaExtension, TranscribableMediaByKind) {
  auto document_media = [](const char* mime, auto&& shape) {
    Media m;
    m.kind = MediaKind::document;
    m.document.emplace();
    m.document->mime_type = mime;
    shape(*m.document);
    return m;
  };
  const Media voice = document_media("audio/ogg", [](mtproto::client::Document& d) {
    d.voice = true;
    d.audio_duration = 3;
  });
  const Media round = document_media("video/mp4", [](mtproto::client::Document& d) {
    d.video = mtproto::client::VideoInfo{3, 240, 240, true, false};
  });
  const Media video = document_media("video/mp4", [](mtproto::client::Document& d) {
    d.video = mtproto::client::VideoInfo{3, 640, 360, false, true};
  });
  const Media song =
      document_media("audio/mpeg", [](mtproto::client::Document& d) { d.audio_duration = 200; });
  const Media pdf = document_media("application/pdf", [](mtproto::client::Document&) {});
  Media sticker =
      document_media("image/webp", [](mtproto::client::Document& d) { d.sticker_emoji = "🙂"; });
  sticker.kind = MediaKind::sticker;
  Media photo;
  photo.kind = MediaKind::photo;

  const TranscribedMedia defaults;
  const TranscribedMedia all{true, true, true, true};
  const TranscribedMedia video_only{true, false, false, false};
  struct Case {
    const char* name;
    Media media;
    std::optional<SpeechMedia> kind;
    bool by_default, with_all, video_alone;
  };
  for (const Case& c : {
           Case{"voice", voice, SpeechMedia::voice, true, true, false},
           Case{"round", round, SpeechMedia::round, true, true, true},
           Case{"video", video, SpeechMedia::video, true, true, true},
           Case{"audio", song, SpeechMedia::audio, false, true, false},
           Case{"pdf", pdf, std::nullopt, false, false, false},
           Case{"sticker", sticker, std::nullopt, false, false, false},
           Case{"photo", photo, std::nullopt, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speech_media_kind(c.media), c.kind);
    Message message;
    message.media = c.media;
    EXPECT_EQ(get_transcribable_media(message, defaults).has_value(), c.by_default);
    EXPECT_EQ(get_transcribable_media(message, all).has_value(), c.with_all);
    EXPECT_EQ(get_transcribable_media(message, video_only).has_value(), c.video_alone);
  }
}

class DownloadMedia : public ::testing::Test {
 protected:
  DownloadMedia() { services_.cache_dir = dir_.path(); }

  std::filesystem::path download(Media media, std::int64_t chat, std::int32_t message) {
    return run(download_media(std::move(media), client_, chat, message, services_)).path;
  }
  // Everything in the cache directory, by name.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  Services services_;
  ScriptedMessenger client_;
};

TEST_F(DownloadMedia, DownloadsOnceAndNamesTheFileAfterChatAndMessage) {
  testing::LogCapture log("sorvanel::handlers");
  const Media video = document("video/mp4", {"0123456789"});
  const auto path = download(video, 42, 7);
  EXPECT_EQ(path, dir_.path() / "message-42-7.mp4");
  EXPECT_EQ(read_file(path), "0123456789");
  EXPECT_NE(log.text().find("Waiting for file to download... 10 / 10 bytes"), std::string::npos);
  EXPECT_NE(log.text().find("Downloaded " + video.file_location()->debug() + " of media to " +
                            path.string()),
            std::string::npos)
      << log.text();

  // A second request is served from the cache, also a file left empty by someone.
  EXPECT_EQ(download(document("video/mp4", {"other"}), 42, 7), path);
  testing::write_file(dir_.path() / "message-42-8.mp4", "");
  download(document("video/mp4", {"other"}), 42, 8);
  EXPECT_EQ(client_.download_targets.size(), 1u);
  EXPECT_EQ(read_file(path), "0123456789");
}

TEST_F(DownloadMedia, SameMessageIdInTwoChatsGivesTwoFiles) {
  const auto first = download(document("video/mp4", {"first chat"}), 100, 5);
  const auto second = download(document("video/mp4", {"second chat"}), 200, 5);
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(first), "first chat");
  EXPECT_EQ(read_file(second), "second chat");
}

TEST_F(DownloadMedia, FailuresSayWhyLeaveNothingAndTheNextRequestDownloadsAgain) {
  struct Case {
    const char* name;
    Media media;
    const char* cause;
  };
  Media empty_document;
  empty_document.kind = MediaKind::document;
  const Case cases[] = {
      {"cut off mid-way", document("video/mp4", {"0123456789", 4}), "connection reset by peer"},
      {"fewer bytes than declared", document("video/mp4", {"01234"}, 10),
       "the file has 5 bytes, 10 declared"},
      {"more bytes than declared", document("video/mp4", {"0123456789"}, 5),
       "the file has 10 bytes, 5 declared"},
      {"empty document", empty_document, "has no file to download"},
  };
  std::int32_t message = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("sorvanel::handlers");
    try {
      download(c.media, 9, message);
      ADD_FAILURE() << "the download did not fail";
    } catch (const DownloadFailed& e) {
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
    EXPECT_TRUE(cache_files().empty());
    EXPECT_NE(log.text().find("ERROR [sorvanel::handlers] Failed to download media\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("Downloaded"), std::string::npos);
    ++message;
  }
  EXPECT_EQ(client_.download_targets.size(), 3u);  // the empty document fetches nothing

  const auto path = download(document("video/mp4", {"0123456789"}), 9, 1);
  EXPECT_EQ(read_file(path), "0123456789");
  EXPECT_EQ(cache_files(), std::vector<std::string>{"message-9-1.mp4"});
}

// After a download the cache is trimmed to its bound, least recently used entries first (a
// media file with its WAV), never an entry in use; a cache hit counts as a use.
TEST_F(DownloadMedia, CacheBound) {
  struct File {
    const char* name;
    int age_minutes;
  };
  struct Case {
    const char* name;
    std::vector<File> files;  // 100 bytes each, in chat 1
    std::uint64_t bound;
    std::vector<std::int32_t> held;   // messages whose files a running handler uses
    std::optional<std::int32_t> hit;  // message requested again before the download
    std::vector<std::string> kept;    // besides the new download, message-1-100.mp4
  };
  const Case cases[] = {
      {"oldest first, media and WAV together",
       {{"message-1-1.mp4", 40},
        {"message-1-1.mp4.wav", 39},
        {"message-1-2.mp4", 30},
        {"message-1-3.mp4", 20}},
       300,
       {},
       {},
       {"message-1-2.mp4", "message-1-3.mp4"}},
      {"an entry's newest file is its last use",
       {{"message-1-1.mp4", 50}, {"message-1-1.mp4.wav", 1}, {"message-1-2.mp4", 30}},
       300,
       {},
       {},
       {"message-1-1.mp4", "message-1-1.mp4.wav"}},
      {"a file in use stays",
       {{"message-1-1.mp4", 40}, {"message-1-2.mp4", 30}, {"message-1-3.mp4", 20}},
       200,
       {1},
       {},
       {"message-1-1.mp4"}},
      {"a hit counts as a use",
       {{"message-1-1.mp4", 40}, {"message-1-2.mp4", 30}, {"message-1-3.mp4", 20}},
       300,
       {},
       1,
       {"message-1-1.mp4", "message-1-3.mp4"}},
      {"the new file alone over the bound",
       {{"message-1-1.mp4", 40}, {"message-1-2.mp4", 30}},
       50,
       {},
       {},
       {}},
      {"bound 0 keeps everything",
       {{"message-1-1.mp4", 40}, {"message-1-1.mp4.wav", 39}, {"message-1-2.mp4", 30}},
       0,
       {},
       {},
       {"message-1-1.mp4", "message-1-1.mp4.wav", "message-1-2.mp4"}},
  };
  const std::string hundred(100, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(entry.path());
    }
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const File& f : c.files) {
      testing::write_file(dir_.path() / f.name, hundred);
      std::filesystem::last_write_time(dir_.path() / f.name,
                                       now - std::chrono::minutes(f.age_minutes));
    }
    services_.cache_max_bytes = c.bound;
    std::vector<CacheUses::Lease> leases;
    for (const std::int32_t m : c.held) {
      leases.push_back(services_.cache_uses.hold(cache_path(dir_.path(), 1, m, ".mp4")));
    }
    if (c.hit) download(document("video/mp4", {"unused"}), 1, *c.hit);
    testing::LogCapture log("sorvanel::handlers");
    download(document("video/mp4", {hundred}), 1, 100);

    std::vector<std::string> kept = c.kept;
    kept.push_back("message-1-100.mp4");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(cache_files(), kept);
    for (const File& f : c.files) {
      if (std::find(kept.begin(), kept.end(), f.name) != kept.end()) continue;
      EXPECT_NE(log.text().find("INFO  [sorvanel::handlers] Removed \"" +
                                (dir_.path() / f.name).string() + "\" (100 bytes)"),
                std::string::npos)
          << f.name << "\n"
          << log.text();
    }
  }
}

// An entry kept over the bound while a handler used it goes once that use ends; the last one
// in use too when it alone is over the bound.
TEST_F(DownloadMedia, AnEntryInUseGoesOnceItsUseEnds) {
  services_.cache_max_bytes = 150;
  const std::string hundred(100, 'x');
  CachedMedia first =
      run(download_media(document("video/mp4", {hundred}), client_, 1, 1, services_));
  CachedMedia second =
      run(download_media(document("video/mp4", {hundred}), client_, 1, 2, services_));
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"message-1-1.mp4", "message-1-2.mp4"}));
  end_use(first, services_);
  EXPECT_EQ(cache_files(), std::vector<std::string>{"message-1-2.mp4"});
  testing::write_file(dir_.path() / "message-1-2.mp4.wav", hundred);
  end_use(second, services_);
  EXPECT_TRUE(cache_files().empty());
}

}  // namespace
}  // namespace sorvanel::handlers
